// The LegFacts reader: object and array forms, the nine members exactly once, the enumeration
// texts, and counters only as canonical decimal strings.
#include "rtc/local_rtc_parent.hpp"

#include <gtest/gtest.h>

namespace rtc {
namespace {

constexpr std::string_view kAllNull =
    R"({"leg":"a","availability":"captured","state":"receiving","packet_age_ms":null,)"
    R"("packets":null,"accepted":null,"duplicates":null,"invalid":null,"late":null})";

std::string with(std::string_view member, std::string_view replacement) {
  std::string text(kAllNull);
  const std::size_t at = text.find(member);
  const std::size_t end = text.find_first_of(",}", at);
  text.replace(at, end - at, replacement);
  return text;
}

TEST(LegFacts, Accepted) {
  auto all_null = read_leg_facts(kAllNull);
  ASSERT_TRUE(all_null) << all_null.error();
  EXPECT_EQ(all_null->availability, LegAvailability::Captured);
  EXPECT_EQ(all_null->state, LegState::Receiving);
  EXPECT_FALSE(all_null->packets);

  auto counted = read_leg_facts(with(R"("packets":null)", R"("packets":"5")"));
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->packets, 5u);
  auto max = read_leg_facts(with(R"("late":null)", R"("late":"18446744073709551615")"));
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->late, UINT64_MAX);
  auto aged = read_leg_facts(with(R"("packet_age_ms":null)", R"("packet_age_ms":12)"));
  ASSERT_TRUE(aged) << aged.error();
  EXPECT_EQ(aged->packet_age_ms, 12u);

  auto positional = read_leg_facts(R"(["b","unsupported","lost",0,"1","2","3","4","0"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->leg, "b");
  EXPECT_EQ(positional->availability, LegAvailability::Unsupported);
  EXPECT_EQ(positional->state, LegState::Lost);
  EXPECT_EQ(positional->invalid, 4u);
}

TEST(LegFacts, Refused) {
  const std::string without_late =
      std::string(kAllNull).replace(std::string(kAllNull).find(R"(,"late":null)"), 12, "");
  const std::string refused[] = {
      without_late,
      with(R"("late":null)", R"("late":null,"jitter":1)"),
      with(R"("late":null)", R"("late":null,"late":null)"),
      with(R"("packets":null)", R"("packets":5)"),
      with(R"("packets":null)", R"("packets":"05")"),
      with(R"("packets":null)", R"("packets":"+5")"),
      with(R"("packets":null)", R"("packets":"18446744073709551616")"),
      with(R"("packet_age_ms":null)", R"("packet_age_ms":-1)"),
      with(R"("packet_age_ms":null)", R"("packet_age_ms":1.5)"),
      with(R"("availability":"captured")", R"("availability":"Captured")"),
      with(R"("state":"receiving")", R"("state":"idle")"),
      R"(["b","unsupported","lost",0,"1","2","3","4"])",
      R"(["b","unsupported","lost",0,"1","2","3","4","0","5"])",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_leg_facts(text));
  }
  auto missing = read_leg_facts(without_late);
  EXPECT_TRUE(missing.error().starts_with("missing field `late`")) << missing.error();
  EXPECT_EQ(leg_facts_field("leg"), 0u);
  EXPECT_EQ(leg_facts_field("late"), 8u);
  EXPECT_EQ(leg_facts_field("jitter"), std::nullopt);
}

}  // namespace
}  // namespace rtc
