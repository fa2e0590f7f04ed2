// The status words of the status documents turned into the codes of the typed records that carry
// them (the node's monitoring report, the recorder views): the PTP lock status, the storage
// condition and a source's PCM evaluation state. Each conversion is total: a word it does not
// know, a different case or a trailing blank included, is the first value "unknown" (0), so a
// newer or damaged document never makes a report unbuildable. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace status {

// "unknown" 0, "disabled" 1, "unavailable" 2, "locking" 3, "locked" 4, "degraded" 5, "stale" 6.
std::uint8_t parse_state_word(std::string_view word);
// The storage condition words, "awaiting_observation" 1 to "recovery_hold" 20.
std::uint8_t storage_condition_code(std::string_view word);
// "current" 1, "disabled" 2, "not_selected" 3, "awaiting_valid_pcm" 4, "stale_or_invalidated" 5,
// "missed_or_invalidated_analysis" 6, "pcm_unavailable" 7.
std::uint8_t pcm_evaluation_code(std::string_view word);

}  // namespace status
