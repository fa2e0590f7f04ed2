// Random bytes from the kernel's random source, for keys, tokens and identifiers. Stateless and
// thread-safe; there is no fallback source.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace common {

// Fills `out` from getrandom in pieces of at most 256 bytes; a failure or a short fill of the
// source is returned, never padded.
IoResult<void> fill_random(std::span<std::uint8_t> out);

}  // namespace common
