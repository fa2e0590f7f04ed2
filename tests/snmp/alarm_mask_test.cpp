// The alarm-kind fold and the health level of its mask.
#include "snmp/alarm_mask.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace snmp
