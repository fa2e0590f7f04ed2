// The output timing policy of a route, read from JSON text (and from a node) in both forms,
// refused with the exact texts, written with its tag first.
#include "store/timing_policy.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/records.hpp"

namespace store {
namespace {

// The refusal without the text position.
std::string refusal(std::string_view text) {
  auto read = read_timing_policy(text);
  if (read) return "(read)";
  const std::string& error = read.error();
  return error.substr(0, error.find(" at line "));
}

TEST(TimingPolicyRecord, BothFormsAnyKeyOrder) {
  for (const char* text : {R"({"kind":"st2110_direct_zero_48k_v1","output_delay_ms":5})",
                           R"({"output_delay_ms":5,"kind":"st2110_direct_zero_48k_v1"})",
                           R"( ["st2110_direct_zero_48k_v1",5] )"}) {
    SCOPED_TRACE(text);
    auto policy = read_timing_policy(text);
    ASSERT_TRUE(policy) << policy.error();
    EXPECT_EQ(std::get<0>(policy->variant).output_delay_ms, 5);
    EXPECT_EQ(test_support::compact(*policy),
              R"({"kind":"st2110_direct_zero_48k_v1","output_delay_ms":5})");
  }
  EXPECT_EQ(refusal(R"({"kind":"st2110_direct_zero_48k_v1","output_delay_ms":0})"), "(read)");
  EXPECT_EQ(refusal(R"({"kind":"st2110_direct_zero_48k_v1","output_delay_ms":65535})"), "(read)");
}

TEST(TimingPolicyRecord, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"st2110_direct_zero_48k_v1"})", "missing field `output_delay_ms`"},
      {R"({"kind":"st2110_direct_zero_48k_v1","output_delay_ms":5,"extra":1})",
       "unknown field `extra`, expected `output_delay_ms`"},
      {R"({"kind":"legacy","output_delay_ms":5})",
       "unknown variant `legacy`, expected `st2110_direct_zero_48k_v1`"},
      {R"({"kind":"st2110_direct_zero_48k_v1","output_delay_ms":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"st2110_direct_zero_48k_v1","output_delay_ms":-1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"kind":"st2110_direct_zero_48k_v1","output_delay_ms":"5"})",
       R"(invalid type: string "5", expected u16)"},
      {R"({"kind":"st2110_direct_zero_48k_v1","output_delay_ms":1.5})",
       "invalid type: floating point `1.5`, expected u16"},
      {R"({"output_delay_ms":5})", "missing field `kind`"},
      {R"({"kind":7,"output_delay_ms":5})",
       "invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":"st2110_direct_zero_48k_v1","kind":"st2110_direct_zero_48k_v1",)"
       R"("output_delay_ms":5})",
       "duplicate field `kind`"},
      {R"({"kind":"st2110_direct_zero_48k_v1","output_delay_ms":5,"output_delay_ms":6})",
       "duplicate field `output_delay_ms`"},
      {"[]", "invalid length 0, expected internally tagged enum TimingPolicy"},
      {R"(["st2110_direct_zero_48k_v1"])",
       "invalid length 0, expected struct variant TimingPolicy::DirectZero48kV1 with 1 element"},
      {R"(["st2110_direct_zero_48k_v1",5,6])",
       "invalid length 2, expected fewer elements in array"},
      {"null", "invalid type: null, expected internally tagged enum TimingPolicy"},
      {R"("st2110_direct_zero_48k_v1")",
       R"(invalid type: string "st2110_direct_zero_48k_v1", expected internally tagged enum TimingPolicy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text), c.error);
  }
  // Errors of a text read carry their position.
  EXPECT_EQ(read_timing_policy(R"({"output_delay_ms":5})").error(),
            "missing field `kind` at line 1 column 21");
}

}  // namespace
}  // namespace store
