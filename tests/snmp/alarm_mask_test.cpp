// The alarm-kind fold and the health level of its mask.
#include "snmp/alarm_mask.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "snmp/state_view.hpp"

namespace snmp {
namespace {

TEST(SnmpAlarmMask, KindsActiveFlagsAndLevels) {
  struct Case {
    const char* alarms;
    std::uint32_t initial;
    std::uint32_t mask;
    std::int32_t level;
  };
  const Case cases[] = {
      {"[]", 0, 0, 1},
      {"[]", 8, 8, 0},
      {R"([{"active":true,"kind":"Silence"}])", 0, 16, 0},
      {R"([{"active":1,"kind":"silence"},{"active":"true","kind":"silence"}])", 0, 0, 1},
      {R"([{"active":true,"kind":"stream_loss"},{"active":true,"kind":"stream_loss"},)"
       R"({"active":false,"kind":"silence"}])",
       0, 4, 3},
      {R"([{"active":true,"kind":"leg_b_loss"}])", 0, 64, 2},
      {R"([{"active":true,"kind":"ptp_no_observation"}])", 0, 16, 0},
      {R"([{"active":true},{"active":true,"kind":5},7,null])", 0, 16, 0},
      {R"([{"active":true,"kind":"near_full_scale"},{"active":true,"kind":"leg_a_loss"}])", 8, 42,
       2},
      {R"([{"active":true,"kind":"silence"},{"active":true,"kind":"near_full_scale"}])", 0, 3, 3},
  };
  for (const auto& c : cases) {
    const std::vector<nlohmann::json> alarms = nlohmann::json::parse(c.alarms);
    const std::uint32_t mask = alarm_kind_mask(alarms, c.initial);
    EXPECT_EQ(mask, c.mask) << c.alarms;
    EXPECT_EQ(alarm_status_code(mask), c.level) << c.alarms;
  }
}

// The row builder starts from 8 unless packets, PCM and exactly one valid meter per channel are
// all trusted; the mask and its level land in columns 4 and 6 of the source's row.
TEST(SnmpAlarmMask, RowBuilderInitialMaskAndLevel) {
  struct Case {
    const char* name;
    const char* source;  // members beside "source_id":"a-1"
    std::uint32_t mask;
    std::int32_t level;
  };
  const Case cases[] = {
      {"everything trusted, no alarms",
       R"("packet_valid":true,"pcm_valid":true,"channels":2,)"
       R"("meters":[{"valid":true},{"valid":true}])",
       0, 1},
      {"two valid meters for three channels",
       R"("packet_valid":true,"pcm_valid":true,)"
       R"("channels":3,"meters":[{"valid":true},)"
       R"({"valid":true}])",
       8, 0},
      {"no meters", R"("packet_valid":true,"pcm_valid":true,"channels":0,"meters":[])", 8, 0},
      {"negative channel count",
       R"("packet_valid":true,"pcm_valid":true,"channels":-2,)"
       R"("meters":[{"valid":true},{"valid":true}])",
       8, 0},
      {"one meter not valid",
       R"("packet_valid":true,"pcm_valid":true,"channels":2,)"
       R"("meters":[{"valid":true},{"valid":"true"}])",
       8, 0},
      {"PCM flag as text",
       R"("packet_valid":true,"pcm_valid":"true","channels":2,)"
       R"("meters":[{"valid":true},{"valid":true}])",
       8, 0},
      {"packets not valid",
       R"("packet_valid":false,"pcm_valid":true,"channels":2,)"
       R"("meters":[{"valid":true},{"valid":true}])",
       8, 0},
      {"alarms not an array",
       R"("packet_valid":true,"pcm_valid":true,"channels":2,)"
       R"("meters":[{"valid":true},{"valid":true}],)"
       R"("alarms":{"active":true,"kind":"silence"})",
       0, 1},
      {"untrusted with a leg loss",
       R"("packet_valid":true,"pcm_valid":true,"channels":3,)"
       R"("meters":[],"alarms":[{"active":true,)"
       R"("kind":"leg_a_loss"}])",
       40, 2},
  };
  const Oid root{1, 3, 6, 1, 4, 1, 64999, 1};
  for (const Case& c : cases) {
    const auto document =
        nlohmann::json::parse(std::string(R"({"sources":[{"source_id":"a-1",)") + c.source + "}]}");
    const StateView view = build_state_view(root, document, {}, {});
    Oid mask_oid = root;
    for (std::uint32_t arc : {2u, 1u, 4u, 3u, 97u, 45u, 49u}) mask_oid.push_back(arc);
    Oid level_oid = mask_oid;
    level_oid[root.size() + 2] = 6;
    ASSERT_TRUE(view.contains(mask_oid)) << c.name;
    EXPECT_EQ(view.at(mask_oid), SnmpValue{GaugeValue{c.mask}}) << c.name;
    EXPECT_EQ(view.at(level_oid), SnmpValue{IntegerValue{c.level}}) << c.name;
  }
}

}  // namespace
}  // namespace snmp
