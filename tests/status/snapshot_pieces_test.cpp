// The status snapshot pieces: members in ascending name order, counters as decimal texts from
// "0" to the largest u64, an observer without telemetry, an unknown clock identity, and the
// three pieces in the status snapshot and the state document.
#include "status/snapshot_pieces.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/json.hpp"
#include "status/publisher.hpp"
#include "status/state_document.hpp"

namespace status {
namespace {

TEST(SnapshotPieces, WritersGiveEveryMemberInNameOrder) {
  PacketObserverStatus observer;
  observer.status = "observing";
  observer.reason = "ok";
  observer.active_alarms = {"ptp_no_observation"};
  observer.received = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(common::dump_json_value(write_stream_counters(observer)),
            R"({"acknowledged_alarms":[],"active_alarms":["ptp_no_observation"],"age_ms":null,)"
            R"("current":false,"evidence_valid":false,"global":null,"peers":[],"reason":"ok",)"
            R"("received":"18446744073709551615","rejected":"0","required":false,)"
            R"("sequence_gaps":"0","status":"observing"})");

  EXPECT_EQ(common::dump_json_value(write_clock_identity({})),
            R"({"boot_id":null,"monotonic_namespace":null})");
  EXPECT_EQ(common::dump_json_value(write_clock_identity({std::nullopt, "time:[4026531834]"})),
            R"({"boot_id":null,"monotonic_namespace":"time:[4026531834]"})");

  EXPECT_EQ(common::dump_json_value(write_observation_state(unobserved_storage_health(42))),
            R"({"active":false,"condition":"awaiting_observation","observation_state":)"
            R"("unavailable","observation_valid":false,"observed_monotonic_ns":"42",)"
            R"("root_cause_confirmed":false})");
}

TEST(SnapshotPieces, TheObserverAgeComesFromTheLastTelemetry) {
  PtpCaptureStatus capture = initial_ptp_capture_status(true);
  capture.counters = {5, 1, 2};
  EXPECT_FALSE(packet_observer_status(capture, 9'000'000).age_ms.has_value());
  capture.last_telemetry_at = 2'000'000;
  const PacketObserverStatus o = packet_observer_status(capture, 9'500'000);
  EXPECT_EQ(o.age_ms, 7u);
  EXPECT_EQ(o.received, 5u);
  EXPECT_EQ(o.sequence_gaps, 2u);
  EXPECT_EQ(o.status, capture.state);
}

TEST(SnapshotPieces, TheStatusSnapshotAndTheStateDocumentCarryThePieces) {
  MonitorState state;
  state.storage_health = unobserved_storage_health(7);
  state.media_link_clock = {"00000000-0000-4000-8000-000000000000", "time:[1]"};
  const nlohmann::json snapshot = build_status_snapshot(state, 10);
  const nlohmann::json document = build_state_snapshot(state, 10, BuildFacts{});
  for (const nlohmann::json* d : {&snapshot, &document}) {
    EXPECT_EQ((*d)["storage_health"], write_observation_state(state.storage_health));
    // The model's PTP monitor is disabled until the configuration enables it.
    EXPECT_EQ((*d)["clock"]["ptp"]["status"], "disabled");
    EXPECT_EQ((*d)["clock"]["ptp"]["profile_diagnostics"]["evidence"], "unavailable");
    EXPECT_EQ((*d)["clock"]["packet_observer"]["received"], "0");
    EXPECT_EQ((*d)["media_link_clock"]["boot_id"], "00000000-0000-4000-8000-000000000000");
  }
  EXPECT_EQ(snapshot["config_revision"], 0);
}

}  // namespace
}  // namespace status
