// Raising the packet observer's episodes: once per activity, unacknowledged at every new start,
// the message whole.
#include "ptp/episodes.hpp"

#include <string>

#include <gtest/gtest.h>

#include "model/system_events.hpp"
#include "notifications/event.hpp"

namespace ptp {
namespace {

using Names = std::set<std::string, std::less<>>;

TEST(PtpEpisodes, RaisedOnceWhileActive) {
  PtpPacketAlarmState book;
  std::vector<model::Event> events;
  raise_episode(book, kNoObservationEpisode, kNoObservationMessage, 100, events);
  raise_episode(book, kNoObservationEpisode, kNoObservationMessage, 200, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(notifications::alarm_event_text(events[0]),
            R"({"source_id":"system","alarm_id":"ptp_no_observation","kind":"ptp_no_observation",)"
            R"("channel":null,"state":"active","previous_state":"inactive","message":)"
            R"("Required PTP observer has no new accepted packet evidence in the configured )"
            R"(monitoring window. Capture completeness and interval drops are unverified; this )"
            R"(does not establish sender or network packet loss.","monotonic_ns":100})");
  EXPECT_EQ(kNoObservationMessage.size(), 205u);

  // An acknowledged active episode stays acknowledged when raised again.
  book.acknowledged_alarms.emplace(kNoObservationEpisode);
  raise_episode(book, kNoObservationEpisode, "other", 300, events);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(book.acknowledged_alarms, Names{"ptp_no_observation"});
}

TEST(PtpEpisodes, ARaiseAfterAClearStartsUnacknowledged) {
  PtpPacketAlarmState book;
  std::vector<model::Event> events;
  raise_episode(book, kNoObservationEpisode, kNoObservationMessage, 1, events);
  book.acknowledged_alarms.emplace(kNoObservationEpisode);
  model::clear_system_episode(book, kNoObservationEpisode, "evidence again", 2, events);
  // A stale acknowledgement of an inactive name does not survive the next raise either.
  book.acknowledged_alarms.emplace(kNoObservationEpisode);
  raise_episode(book, kNoObservationEpisode, kNoObservationMessage, 3, events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].state, "active");
  EXPECT_EQ(events[2].previous_state, "inactive");
  EXPECT_EQ(events[2].monotonic_ns, 3u);
  EXPECT_EQ(book.active_alarms, Names{"ptp_no_observation"});
  EXPECT_TRUE(book.acknowledged_alarms.empty());
}

TEST(PtpEpisodes, OtherEpisodesAreLeftAlone) {
  PtpPacketAlarmState book;
  book.active_alarms = {"ptp_no_observation"};
  book.acknowledged_alarms = {"ptp_no_observation"};
  std::vector<model::Event> events;
  const std::string long_error(3000, 'e');
  const std::string message = capture_failure_message(long_error);
  raise_episode(book, kCaptureFailureEpisode, message, 9, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].alarm_id, "ptp_capture_failure");
  EXPECT_EQ(events[0].message, message);  // never cut
  EXPECT_EQ(book.active_alarms, (Names{"ptp_capture_failure", "ptp_no_observation"}));
  EXPECT_EQ(book.acknowledged_alarms, Names{"ptp_no_observation"});

  EXPECT_EQ(capture_failure_message("no such device"),
            "Required PTP packet capture is unavailable: no such device. Check the configured "
            "interface, native capture owner and capture permissions; this is not sender or "
            "network packet loss.");
}

}  // namespace
}  // namespace ptp
