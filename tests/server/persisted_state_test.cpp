// The full server's restore of the durable alarm state: the packet observer's episodes from their
// durable kinds, the storage-health flag, the committed sequence, the unresolved alarms of the
// stored document with their published events, and the refusal of an unreadable flag, which
// changes nothing.
#include "server/persisted_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "status/snapshot_pieces.hpp"
#include "support/model_fixtures.hpp"

namespace server {
namespace {

using Kinds = std::vector<std::string>;
const std::string kCf = "ptp_capture_failure";
const std::string kNo = "ptp_no_observation";

Kinds as_list(const std::set<std::string, std::less<>>& set) {
  return {set.begin(), set.end()};
}

TEST(RestoredPacketAlarms, KeepsTheTwoEpisodesSortedAndAcknowledgedOnlyWhileActive) {
  struct Case {
    Kinds active, acknowledged;
    Kinds want_active, want_acknowledged;
  };
  const Case cases[] = {
      {{}, {}, {}, {}},
      {{kNo, kCf}, {kNo}, {kCf, kNo}, {kNo}},
      {{kCf, kCf, kNo, kNo}, {kNo, kNo}, {kCf, kNo}, {kNo}},
      // Kinds of other alarms never enter the observer's sets.
      {{"ptp_stale", kNo, ""}, {"ptp_stale"}, {kNo}, {}},
      // An acknowledgement of an episode that is not active is dropped.
      {{kNo}, {kCf, kNo}, {kNo}, {kNo}},
      {{}, {kCf}, {}, {}},
  };
  for (const Case& c : cases) {
    const ptp::PtpPacketAlarmState alarms = restored_packet_alarms(c.active, c.acknowledged);
    EXPECT_EQ(as_list(alarms.active_alarms), c.want_active);
    EXPECT_EQ(as_list(alarms.acknowledged_alarms), c.want_acknowledged);
  }
}

persistence::PersistedState persisted(nlohmann::json document) {
  persistence::PersistedState p;
  p.document = std::make_shared<const nlohmann::json>(std::move(document));
  p.ptp_active_alarms = Kinds{kNo, kCf};
  p.ptp_acknowledged_alarms = Kinds{kNo};
  p.storage_health_alarm = true;
  return p;
}

nlohmann::json stored_alarms(const std::string& state, bool acknowledged) {
  return nlohmann::json::parse(
      R"({"sources":[{"source_id":"a","alarms":[{"id":"a:silence:2","state":")" + state +
      R"(","acknowledged":)" + (acknowledged ? "true" : "false") + "}]}]}");
}

TEST(RestorePersistedState, RestoresTheFlagsAndTheUnresolvedAlarmsWithTheirEvents) {
  status::MonitorState state;
  state.model = test_support::model_with({test_support::native_source("a")});
  ASSERT_TRUE(restore_persisted_state(state, persisted(stored_alarms("pending_clear", true)),
                                      5'000'000'000));

  const model::AlarmDetector& silence = state.model.native_sources.at("a").silence_detectors[1];
  EXPECT_EQ(silence.state, model::DetectorState::Active);
  EXPECT_TRUE(silence.acknowledged);
  EXPECT_FALSE(silence.observed);
  EXPECT_TRUE(state.model.native_sources.at("a").restored);
  // The "alarm_restored" event went out as one batch with the status snapshot.
  EXPECT_EQ(state.snapshot_counters.event_batches, 1u);

  EXPECT_EQ(as_list(state.ptp_packet_alarms.active_alarms), (Kinds{kCf, kNo}));
  EXPECT_EQ(as_list(state.ptp_packet_alarms.acknowledged_alarms), (Kinds{kNo}));
  EXPECT_TRUE(state.storage_health.active);
  const status::PacketObserverStatus observer =
      status::packet_observer_status(state.ptp_capture, state.ptp_packet_alarms, 1);
  EXPECT_EQ(observer.active_alarms, (Kinds{kCf, kNo}));
  EXPECT_EQ(observer.acknowledged_alarms, (Kinds{kNo}));
}

TEST(RestorePersistedState, AlarmsNotRaisedOrOfUnknownSourcesPublishNothing) {
  for (const nlohmann::json& document :
       {stored_alarms("inactive", false), stored_alarms("pending_raise", false),
        nlohmann::json::parse(R"({"sources":[{"source_id":"gone","alarms":[
            {"id":"gone:silence:1","state":"active"}]}]})"),
        nlohmann::json::parse(R"({"sources":[]})"), nlohmann::json::parse("[1,2]")}) {
    status::MonitorState state;
    state.model = test_support::model_with({test_support::native_source("a")});
    ASSERT_TRUE(restore_persisted_state(state, persisted(document), 5'000'000'000)) << document;
    EXPECT_EQ(state.model.native_sources.at("a").silence_detectors[1].state,
              model::DetectorState::Inactive)
        << document;
    EXPECT_EQ(state.snapshot_counters.event_batches, 0u) << document;
  }
}

TEST(RestorePersistedState, AnUnreadableFlagRefusesTheStartAndChangesNothing) {
  struct Case {
    void (*damage)(persistence::PersistedState&);
    std::string error;
  };
  const Case cases[] = {
      {[](persistence::PersistedState& p) {
         p.ptp_active_alarms =
             std::unexpected("invalid durable PTP packet alarm: ptp_no_observation");
       },
       "invalid durable PTP packet alarm: ptp_no_observation"},
      {[](persistence::PersistedState& p) {
         p.ptp_acknowledged_alarms =
             std::unexpected("durable PTP packet alarm missing: ptp_capture_failure");
       },
       "durable PTP packet alarm missing: ptp_capture_failure"},
      {[](persistence::PersistedState& p) {
         p.storage_health_alarm = std::unexpected("invalid stored storage-health alarm state");
       },
       "invalid stored storage-health alarm state"},
  };
  for (const Case& c : cases) {
    status::MonitorState state;
    state.model = test_support::model_with({test_support::native_source("a")});
    persistence::PersistedState p = persisted(stored_alarms("active", false));
    c.damage(p);
    auto restored = restore_persisted_state(state, p, 5'000'000'000);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), c.error);
    EXPECT_EQ(state.model.native_sources.at("a").silence_detectors[1].state,
              model::DetectorState::Inactive);
    EXPECT_TRUE(state.ptp_packet_alarms.active_alarms.empty());
    EXPECT_FALSE(state.storage_health.active);
  }
}

}  // namespace
}  // namespace server
