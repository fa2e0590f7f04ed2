// The recorder's rules for adding a selected source while it records. So far this holds the
// programme rules of one source, which the source validation of the status model shares.
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/programme.hpp"

namespace logger {

// Checks the programmes of a source of `channels` physical channels; `decoded_pcm` tells whether
// the source's audio is decoded. The first failing rule's sentence; an empty list passes.
std::expected<void, std::string> validate_programmes(
    std::span<const common::ProgrammeDefinition> programmes, std::uint64_t channels,
    bool decoded_pcm);

}  // namespace logger
