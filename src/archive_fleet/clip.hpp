// The check of a media clip's description before any of its bytes are trusted: version 1, a rate
// the recorder writes, 1 to 64 channels, a digest of 64 lower-case hex digits and a positive
// frame count in canonical decimal text, and a byte count equal to the file those imply.
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "logger/records.hpp"

namespace archive_fleet {

// The selection's "frames" as a canonical positive decimal text, else none.
std::optional<std::uint64_t> clip_frame_count(const logger::ClipInfo& clip);

// True when the description is acceptable.
bool check_clip_description(const logger::ClipInfo& clip);

}  // namespace archive_fleet
