#include "status/words.hpp"

#include <gtest/gtest.h>

namespace status {
namespace {

TEST(StatusWords, ExactWordsOnlyEverythingElseUnknown) {
  struct Case {
    std::uint8_t (*convert)(std::string_view);
    std::string_view word;
    std::uint8_t code;
  };
  const Case cases[] = {
      {parse_state_word, "locked", 4},
      {parse_state_word, "stale", 6},
      {parse_state_word, "disabled", 1},
      {parse_state_word, "Locked", 0},
      {parse_state_word, "locked ", 0},
      {parse_state_word, "", 0},
      {storage_condition_code, "recording_quota_accounting_unavailable", 6},
      {storage_condition_code, "recording_quota", 0},
      {storage_condition_code, "awaiting_observation", 1},
      {storage_condition_code, "recovery_hold", 20},
      {pcm_evaluation_code, "current", 1},
      {pcm_evaluation_code, "pcm_unavailable", 7},
      {pcm_evaluation_code, "unknown", 0},
      {pcm_evaluation_code, "CURRENT", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.convert(c.word), c.code) << c.word;
}

}  // namespace
}  // namespace status
