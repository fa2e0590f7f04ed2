// Whether a programme selection describes a stream of a given channel count: recovery and
// routing compare a stored selection with the channels actually carried before they trust it.
#pragma once

#include <cstdint>

#include "common/programme.hpp"

namespace gateway {

// True (a mismatch) when the selection is not a valid channel mapping of its source or selects
// another number of channels than `channels`.
bool programme_channel_mismatch(std::uint64_t channels, const common::ProgrammeIdentity& selection);

}  // namespace gateway
