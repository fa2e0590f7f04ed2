#include "model/system_events.hpp"

#include <gtest/gtest.h>

#include "notifications/event.hpp"

namespace model {
namespace {

TEST(SystemEvents, TransitionEventsAndTheirText) {
  const Event raised = system_transition_event("ptp_no_observation", "active", "quiet", 42);
  EXPECT_EQ(notifications::alarm_event_text(raised),
            R"({"source_id":"system","alarm_id":"ptp_no_observation","kind":"ptp_no_observation",)"
            R"("channel":null,"state":"active","previous_state":"inactive","message":"quiet",)"
            R"("monotonic_ns":42})");
  for (std::string_view word : {"inactive", "acknowledged", "Active", ""}) {
    const Event e = system_transition_event("ptp_capture_failure", word, "m", 1);
    EXPECT_EQ(e.state, word);
    EXPECT_EQ(e.previous_state, "active") << word;
    EXPECT_EQ(e.alarm_id, "ptp_capture_failure");
    EXPECT_EQ(e.kind, "ptp_capture_failure");
    EXPECT_FALSE(e.channel);
    EXPECT_FALSE(e.software);
    EXPECT_FALSE(e.programme);
    EXPECT_FALSE(e.audio_anchor);
  }
}

TEST(SystemEvents, ClearingAnEpisode) {
  ptp::PtpPacketAlarmState observer;
  observer.active_alarms = {"ptp_capture_failure", "ptp_no_observation"};
  observer.acknowledged_alarms = {"ptp_capture_failure"};
  std::vector<Event> events;

  clear_system_episode(observer, "ptp_other", "cleared", 7, events);
  EXPECT_TRUE(events.empty());

  // Acknowledged only while active: clearing an inactive name leaves the acknowledged set alone.
  ptp::PtpPacketAlarmState stray;
  stray.acknowledged_alarms = {"ptp_no_observation"};
  clear_system_episode(stray, "ptp_no_observation", "cleared", 7, events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(stray.acknowledged_alarms.size(), 1u);

  clear_system_episode(observer, "ptp_capture_failure", "capture recovered", 9, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, "inactive");
  EXPECT_EQ(events[0].previous_state, "active");
  EXPECT_EQ(events[0].message, "capture recovered");
  EXPECT_EQ(events[0].monotonic_ns, 9u);
  EXPECT_EQ(observer.active_alarms, (std::set<std::string, std::less<>>{"ptp_no_observation"}));
  EXPECT_TRUE(observer.acknowledged_alarms.empty());

  clear_system_episode(observer, "ptp_capture_failure", "again", 10, events);
  EXPECT_EQ(events.size(), 1u);
}

TEST(SystemEvents, StorageHealth) {
  const Event fault = storage_health_event(true, "volume is read-only", 5);
  EXPECT_EQ(fault.alarm_id, "storage_health");
  EXPECT_EQ(fault.state, "active");
  EXPECT_EQ(fault.previous_state, "inactive");
  EXPECT_EQ(fault.message,
            "Recording storage observation: volume is read-only; physical cause and "
            "remote/power-loss durability are not established");
  const Event healthy = storage_health_event(false, "", 6);
  EXPECT_EQ(healthy.state, "inactive");
  EXPECT_EQ(healthy.previous_state, "active");
  EXPECT_EQ(healthy.message,
            "Recording storage observation: ; physical cause and remote/power-loss durability "
            "are not established");
}

}  // namespace
}  // namespace model
