// The recording runtime's checks of software (HTTP audio) inputs and of the outputs recorded in
// their original encoding: one software input floor, one encoded segment commit, and a receipt's
// software floors with its encoded commits together. Pure.
#pragma once

#include <span>

#include "logger/restart_store.hpp"

namespace logger {

inline constexpr std::size_t kMaxScheduleFlushEntries = 1024;

// A software input floor names its source (a source id), its producer run (1 to 256 bytes), its
// registration, attempt and writer session (32 lower-case hexadecimal digits each, the session
// too when present), nonzero revision, fetch epoch, request and settings generation, and has not
// settled more blocks than it accepted.
bool check_software_input(const SoftwareFloor& floor);

// An encoded commit: its segment id a UUID text or 32 hexadecimal digits of either case, not only
// "0" and "-"; attempt, writer session and registration 32 lower-case hexadecimal digits; nonzero
// configured revision and fetch epoch; a producer run of 1 to 256 bytes; a 64-digit manifest
// digest; nonzero bytes and units; and exactly `units` ordinals from the first to the exclusive.
bool check_encoded_commit(const EncodedCommit& commit);

// At most 1024 floors and 1024 encoded commits; every floor passes check_software_input; every
// commit passes check_encoded_commit with nonzero segments, totals not below its own bytes and
// units, and a 64-digit chain digest.
bool check_schedule_flush(std::span<const SoftwareFloor> floors,
                          std::span<const EncodedOutputCommit> commits);

// The totals part of the flush rule for one encoded output commit.
bool check_encoded_output_totals(const EncodedOutputCommit& commit);

// Exactly 64 characters 0-9 or a-f (all zeros allowed).
bool is_lower_hex_64(std::string_view text);

}  // namespace logger
