// The native engine's configuration block of one source, filled from the source's declaration,
// its timing binding and the caller's prefill: the only writer of that block. Pure function.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "capture_engine.h"
#include "config/source.hpp"
#include "pcm/timing.hpp"

namespace rtc {

// Fills `out` (version 1, 144 bytes) or gives the error text; nothing is filled on an error.
// The source's identifier is 1 to 64 bytes (configured sources only).
std::expected<void, std::string> bind_source_timing(NativeSourceConfig& out,
                                                    const config::SourceConfig& source,
                                                    const pcm::TimingBinding* binding,
                                                    std::uint32_t prefill_packets);

}  // namespace rtc
