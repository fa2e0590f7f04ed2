// The packet observer view and the packet alarm timelines: capture failure after alert_after_ms
// with the owner's reason, no observation on a quiet network and its recovery through a growing
// accepted-message count, the stale channel, an observer that is not required, and a step back
// of the clock.
#include "ptp/capture_health.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "ptp/episodes.hpp"

namespace ptp {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kT0 = 1'000 * kMs;

PtpPacketAlarmState alarms(bool required = true) {
  PtpPacketAlarmState a;
  a.settings.enabled = true;
  a.settings.required = required;
  a.settings.alert_after_ms = 100;
  a.settings.no_observation_ms = 1000;
  a.settings.stale_ms = 3000;
  a.settings.recovery_observations = 3;
  return a;
}

status::PtpCaptureStatus capture() {
  status::PtpCaptureStatus c = status::initial_ptp_capture_status(true);
  c.required = true;
  c.stale_ms = 3000;
  status::apply_ptp_capture_event(c, OwnerStarting{}, kT0);
  status::apply_ptp_capture_event(c, CaptureScopeReady{}, kT0);
  return c;
}

// A global snapshot with the sequence and the count of accepted messages.
void snapshot(status::PtpCaptureStatus& c, std::uint64_t sequence, std::uint64_t accepted,
              std::uint64_t now, std::uint64_t session = 1) {
  auto d = std::make_shared<PtpPacketObservation>();
  d->schema = std::string(kPacketSchemaV2);
  d->context_id = session;
  d->session_id = session;
  d->sequence = sequence;
  d->parse_counts[0] = accepted;
  d->scope = {std::string(kTransportMulticastUdp), 0, 0, 2, "veth0", std::nullopt};
  TelemetrySnapshot t;
  t.document = d;
  status::apply_ptp_capture_event(c, t, now);
}

std::vector<model::Event> evaluate(PtpPacketAlarmState& a, const status::PtpCaptureStatus& c,
                                   std::uint64_t now) {
  return evaluate_capture_health(a, status::packet_observer_status(c, now), now);
}

TEST(PtpCaptureHealth, CaptureFailureCarriesTheOwnerReason) {
  PtpPacketAlarmState a = alarms();
  status::PtpCaptureStatus c = capture();
  status::apply_ptp_capture_event(
      c, CaptureFailure{"PTP selected interface unavailable: No such device"}, kT0);
  EXPECT_TRUE(evaluate(a, c, kT0).empty());
  EXPECT_TRUE(evaluate(a, c, kT0 + 99 * kMs).empty());
  const auto raised = evaluate(a, c, kT0 + 100 * kMs);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].alarm_id, kCaptureFailureEpisode);
  EXPECT_EQ(raised[0].state, "active");
  EXPECT_EQ(raised[0].message,
            "Required PTP packet capture is unavailable: PTP selected interface unavailable: No "
            "such device. Check the configured interface, native capture owner and capture "
            "permissions; this is not sender or network packet loss.");
  EXPECT_TRUE(evaluate(a, c, kT0 + 200 * kMs).empty());  // raised once

  // The channel comes back: the third new sequence clears it.
  status::PtpCaptureStatus back = capture();
  std::vector<model::Event> events;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    snapshot(back, i, 0, kT0 + (300 + i) * kMs);
    events = evaluate(a, back, kT0 + (300 + i) * kMs);
    if (i < 3) {
      EXPECT_TRUE(events.empty()) << i;
    }
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].alarm_id, kCaptureFailureEpisode);
  EXPECT_EQ(events[0].state, "inactive");
  EXPECT_TRUE(a.active_alarms.empty());
}

TEST(PtpCaptureHealth, QuietNetworkRaisesNoObservationAndEvidenceClearsIt) {
  PtpPacketAlarmState a = alarms();
  status::PtpCaptureStatus c = capture();
  std::uint64_t sequence = 0;
  std::vector<std::pair<std::uint64_t, std::string>> timeline;
  // Every 250 ms a snapshot with the same accepted count, for 1.5 s.
  for (std::uint64_t t = 0; t <= 1500; t += 250) {
    snapshot(c, ++sequence, 5, kT0 + t * kMs);
    for (const auto& e : evaluate(a, c, kT0 + t * kMs))
      timeline.emplace_back(t, e.alarm_id.value_or("") + ":" + e.state);
  }
  // The window (1000 ms) from the channel's start, then alert_after_ms (100 ms) more: 1250.
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0],
            (std::pair<std::uint64_t, std::string>{1250, "ptp_no_observation:active"}));
  EXPECT_FALSE(status::packet_observer_status(c, a, kT0 + 1500 * kMs).evidence_valid);

  // Growing counts: cleared at the third evaluation that sees one.
  timeline.clear();
  std::uint64_t accepted = 5;
  for (std::uint64_t t = 1750; t <= 2500; t += 250) {
    snapshot(c, ++sequence, ++accepted, kT0 + t * kMs);
    for (const auto& e : evaluate(a, c, kT0 + t * kMs))
      timeline.emplace_back(t, e.alarm_id.value_or("") + ":" + e.state);
  }
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0],
            (std::pair<std::uint64_t, std::string>{2250, "ptp_no_observation:inactive"}));
  EXPECT_TRUE(status::packet_observer_status(c, a, kT0 + 2500 * kMs).evidence_valid);
  // A reader later than the window no longer sees valid evidence.
  EXPECT_FALSE(status::packet_observer_status(c, a, kT0 + 3600 * kMs).evidence_valid);
}

TEST(PtpCaptureHealth, StaleChannelLeadsToCaptureFailure) {
  PtpPacketAlarmState a = alarms();
  status::PtpCaptureStatus c = capture();
  snapshot(c, 1, 1, kT0);
  status::PacketObserverStatus view = status::packet_observer_status(c, kT0 + 3000 * kMs);
  EXPECT_EQ(view.status, "observing");
  EXPECT_TRUE(view.current);
  view = status::packet_observer_status(c, kT0 + 3001 * kMs);
  EXPECT_EQ(view.status, "stale");
  EXPECT_EQ(view.reason,
            "Private capture telemetry is stale; retained packet observations are historical");
  EXPECT_FALSE(view.current);
  ASSERT_TRUE(view.global.has_value());
  EXPECT_TRUE(evaluate(a, c, kT0 + 3001 * kMs).empty());
  const auto events = evaluate(a, c, kT0 + 3101 * kMs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].message.find("stale"), std::string::npos);
}

TEST(PtpCaptureHealth, NotRequiredNeverRaisesAndAStepBackStartsOver) {
  PtpPacketAlarmState a = alarms(false);
  status::PtpCaptureStatus c = capture();
  status::apply_ptp_capture_event(c, CaptureFailure{"down"}, kT0);
  for (std::uint64_t t = 0; t < 5000; t += 500) EXPECT_TRUE(evaluate(a, c, kT0 + t * kMs).empty());
  EXPECT_EQ(status::packet_observer_status(c, kT0).status, "unavailable");

  PtpPacketAlarmState r = alarms();
  EXPECT_TRUE(evaluate(r, c, kT0 + 50 * kMs).empty());
  EXPECT_TRUE(evaluate(r, c, kT0).empty());  // back in time: the timer starts over
  EXPECT_TRUE(evaluate(r, c, kT0 + 90 * kMs).empty());
  EXPECT_TRUE(evaluate(r, c, kT0 + 189 * kMs).empty());
  EXPECT_EQ(evaluate(r, c, kT0 + 190 * kMs).size(), 1u);
}

TEST(PtpCaptureHealth, AnotherSessionStartsTheWindowOver) {
  PtpPacketAlarmState a = alarms();
  status::PtpCaptureStatus c = capture();
  snapshot(c, 1, 5, kT0);
  EXPECT_TRUE(evaluate(a, c, kT0).empty());
  snapshot(c, 2, 5, kT0 + 900 * kMs, 2);  // a new session at 900 ms
  EXPECT_TRUE(evaluate(a, c, kT0 + 900 * kMs).empty());
  snapshot(c, 3, 5, kT0 + 1850 * kMs, 2);
  EXPECT_TRUE(evaluate(a, c, kT0 + 1850 * kMs).empty());
  snapshot(c, 4, 5, kT0 + 1900 * kMs, 2);
  EXPECT_TRUE(evaluate(a, c, kT0 + 1900 * kMs).empty());  // window starts, timer runs
  snapshot(c, 5, 5, kT0 + 2000 * kMs, 2);
  EXPECT_EQ(evaluate(a, c, kT0 + 2000 * kMs).size(), 1u);
}

}  // namespace
}  // namespace ptp
