#include "status/ptp_capture.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace status {
namespace {

ptp::TelemetrySnapshot scope_snapshot(std::uint32_t bound = 4) {
  ptp::TelemetrySnapshot s;
  s.channel_bound = bound;
  s.counters = {1, 2, 3};
  return s;
}

ptp::TelemetrySnapshot channel_snapshot(std::uint32_t channel) {
  ptp::TelemetrySnapshot s;
  s.channel = channel;
  s.counters = {4, 5, 6};
  return s;
}

TEST(PtpCaptureStatus, InitialValues) {
  const PtpCaptureStatus enabled = initial_ptp_capture_status(true);
  EXPECT_EQ(enabled.state, "starting");
  EXPECT_EQ(enabled.message, "Awaiting dedicated PTP capture owner");
  const PtpCaptureStatus disabled = initial_ptp_capture_status(false);
  EXPECT_EQ(disabled.state, "disabled");
  EXPECT_EQ(disabled.message, "PTP packet capture is disabled; enabling requires restart");
  EXPECT_FALSE(disabled.scope_active);
  EXPECT_FALSE(disabled.historical);
}

TEST(PtpCaptureStatus, LifecycleTimeline) {
  PtpCaptureStatus s = initial_ptp_capture_status(true);
  apply_ptp_capture_event(s, ptp::OwnerStarting{}, 1);
  EXPECT_EQ(s.state, "starting");
  EXPECT_EQ(s.message, "Starting dedicated PTP capture owner");
  EXPECT_TRUE(s.historical);

  // Scope ready right after the start keeps "starting" while nothing was captured.
  apply_ptp_capture_event(s, ptp::CaptureScopeReady{}, 2);
  EXPECT_EQ(s.state, "starting");
  EXPECT_TRUE(s.scope_active);
  EXPECT_EQ(s.message,
            "Capture scope ready; awaiting a new channel snapshot; retained packet facts are "
            "historical");

  // A channel snapshot alone is not a current snapshot.
  apply_ptp_capture_event(s, channel_snapshot(1), 3);
  EXPECT_EQ(s.state, "starting");
  EXPECT_FALSE(s.historical);
  EXPECT_EQ(s.channels.size(), 1u);

  apply_ptp_capture_event(s, scope_snapshot(), 4);
  EXPECT_EQ(s.state, "observing");
  EXPECT_EQ(s.last_telemetry_at, 4u);
  EXPECT_EQ(s.counters, (std::array<std::uint64_t, 3>{1, 2, 3}));
  EXPECT_EQ(s.message,
            "Private capture telemetry received; freshness is channel-only. Packet facts retain "
            "their own timestamps, coverage and uncertainty; no clock lock or standards "
            "conformance is inferred");

  // Scope ready after earlier captures: "unavailable" until telemetry arrives again.
  apply_ptp_capture_event(s, ptp::CaptureScopeReady{}, 5);
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_TRUE(s.historical);
  apply_ptp_capture_event(s, scope_snapshot(), 6);
  EXPECT_EQ(s.state, "observing");

  apply_ptp_capture_event(s, ptp::OwnerStopped{}, 7);
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_EQ(s.message, "PTP capture owner stopped; retained observations are historical");
  EXPECT_TRUE(s.current.has_value()) << "lifecycle events keep retained snapshots";

  // Telemetry while the scope is inactive updates the snapshots but not the state.
  apply_ptp_capture_event(s, channel_snapshot(2), 8);
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_EQ(s.last_telemetry_at, 8u);
  EXPECT_TRUE(s.historical);
}

TEST(PtpCaptureStatus, ScopeSnapshotRetiresChannelsAtOrAboveItsBound) {
  PtpCaptureStatus s = initial_ptp_capture_status(true);
  for (std::uint32_t c : {0u, 1u, 2u, 3u}) apply_ptp_capture_event(s, channel_snapshot(c), 1);
  apply_ptp_capture_event(s, scope_snapshot(2), 2);
  ASSERT_EQ(s.channels.size(), 2u);
  EXPECT_TRUE(s.channels.contains(0));
  EXPECT_TRUE(s.channels.contains(1));
}

TEST(PtpCaptureStatus, ErrorTextsAreCutOnACharacterBoundary) {
  PtpCaptureStatus s = initial_ptp_capture_status(true);
  // 511 ASCII bytes, then a two-byte character across byte 512, then more.
  std::string text(511, 'e');
  text += "\xC3\xA9";
  text += std::string(87, 'x');
  ASSERT_EQ(text.size(), 600u);
  apply_ptp_capture_event(s, ptp::CaptureReadError{text}, 1);
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_EQ(s.message, std::string(511, 'e'));
  apply_ptp_capture_event(s, ptp::CaptureOpenError{std::string(512, 'a') + "b"}, 2);
  EXPECT_EQ(s.message, std::string(512, 'a'));
  apply_ptp_capture_event(s, ptp::CaptureOpenError{"short"}, 3);
  EXPECT_EQ(s.message, "short");
}

TEST(PtpCaptureStatus, FailureCountSaturates) {
  PtpCaptureStatus s = initial_ptp_capture_status(true);
  apply_ptp_capture_event(s, ptp::CaptureFailure{"f"}, 1);
  EXPECT_EQ(s.counters[1], 1u);
  s.counters[1] = std::numeric_limits<std::uint64_t>::max();
  apply_ptp_capture_event(s, ptp::CaptureFailure{"f"}, 2);
  EXPECT_EQ(s.counters[1], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.message, "f");
}

}  // namespace
}  // namespace status
