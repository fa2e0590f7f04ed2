#include "model/projection.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>

#include "archive_fleet/reference.hpp"
#include "fleet/diagnostics.hpp"
#include "support/model_fixtures.hpp"
#include "support/monitoring_references.hpp"

namespace model {
namespace {

constexpr std::uint64_t kProjNow = 40'000'000'000;
const std::string kProjNode = "0123456789abcdef0123456789abcdef";
const std::string kProjStation = "89abcdef0123456789abcdef01234567";

NodeStatusProjection project(const StatusModel& model, const AnalysisQualityLookup& quality = {}) {
  return project_node_status(model, kProjNode, kProjNow, clock_reference::ClockContext{}, quality);
}

std::string native_ref(const store::Source& source) {
  return std::get<store::NativeRtpSource>(source.variant).source_ref;
}

SoftwareSource software(std::string id, bool observed, bool active) {
  SoftwareSource s;
  s.source_id = std::move(id);
  if (observed) s.observation_ns = kProjNow;
  s.detectors.push_back(new_detector(s.source_id + ":silence:1", AlarmKind::Silence, 1,
                                     active ? DetectorState::Active : DetectorState::Inactive,
                                     nullptr));
  return s;
}

TEST(NodeStatusProjection, EmptyModel) {
  const NodeStatusProjection p = project(StatusModel{});
  EXPECT_TRUE(p.sources.empty());
  EXPECT_TRUE(p.alarms.empty());
  EXPECT_EQ(p.totals, store::Totals{});
  EXPECT_EQ(p.sources_total, 0u);
  EXPECT_EQ(p.alarms_total, 0u);
}

TEST(NodeStatusProjection, SeventeenSourcesGiveTheSixteenSmallestIds) {
  std::vector<config::SourceConfig> configs;
  for (int i = 16; i >= 0; --i)
    configs.push_back(test_support::native_source(fmt::format("s{:02}", i), 1));
  const NodeStatusProjection p = project(test_support::model_with(configs));
  EXPECT_EQ(p.sources_total, 17u);
  ASSERT_EQ(p.sources.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(native_ref(p.sources[i]), archive_fleet::monitoring_reference_digest(
                                            kProjNode, "native_rtp", {fmt::format("s{:02}", i)}))
        << i;
  }
  EXPECT_EQ(p.totals.native_sources, 17u);
  EXPECT_EQ(p.alarms_total, 17u * 3);
  EXPECT_EQ(p.alarms.size(), 32u);
  // Only kept sources get alarm rows: none of the 17th source's three rows is among them.
  const std::string dropped =
      archive_fleet::monitoring_reference_digest(kProjNode, "native_rtp", {"s16"});
  for (const store::Alarm& alarm : p.alarms) EXPECT_NE(alarm.source_ref, dropped);
}

TEST(NodeStatusProjection, ThirtyThreeAlarmsGiveThirtyTwoActiveFirst) {
  // 16 channels: 32 channel detectors and the stream detector.
  StatusModel model = test_support::model_with({test_support::native_source("a", 16)});
  NativeSourceModel& s = model.native_sources.at("a");
  s.stream_detector.state = DetectorState::Active;
  s.silence_detectors[15].state = DetectorState::PendingRaise;
  s.near_full_scale_detectors[3].state = DetectorState::Disabled;
  const NodeStatusProjection p = project(model);
  EXPECT_EQ(p.alarms_total, 33u);
  ASSERT_EQ(p.alarms.size(), 32u);
  EXPECT_EQ(p.alarms[0].kind, store::AlarmKind::StreamLoss);
  EXPECT_EQ(p.alarms[1].state, store::AlarmState::PendingRaise);
  EXPECT_EQ(p.totals.active_alarms, 1u);
  EXPECT_EQ(p.totals.unacknowledged_active_alarms, 1u);
  EXPECT_EQ(p.totals.unobserved_active_alarms, 1u);
  EXPECT_EQ(p.totals.native_lost, 0u);  // never observed: the state word is "configured"
  // The rows after the first two are the inactive and disabled ones in alarm_ref order.
  EXPECT_TRUE(std::is_sorted(
      p.alarms.begin() + 2, p.alarms.end(),
      [](const store::Alarm& a, const store::Alarm& b) { return a.alarm_ref < b.alarm_ref; }));
}

TEST(NodeStatusProjection, RankingAcrossKinds) {
  StatusModel model = test_support::model_with(
      {test_support::native_source("quiet", 1), test_support::native_source("zz-lost", 1)});
  test_support::observe_at(model.native_sources.at("quiet"), kProjNow);
  NativeSourceModel& lost = model.native_sources.at("zz-lost");
  test_support::observe_at(lost, kProjNow);
  lost.stale = true;  // degraded: class 1
  model.software_sources.emplace("sw-active", software("sw-active", true, true));
  model.software_sources.emplace("sw-quiet", software("sw-quiet", true, false));
  model.software_sources.emplace("sw-unobserved", software("sw-unobserved", false, false));
  const NodeStatusProjection p = project(model);
  ASSERT_EQ(p.sources.size(), 5u);
  const auto software_ref = [](std::string_view id) {
    return archive_fleet::monitoring_reference_digest(kProjNode, "software_audio", {id});
  };
  const auto ref_of = [](const store::Source& s) {
    return std::visit([](const auto& row) { return row.source_ref; }, s.variant);
  };
  EXPECT_EQ(ref_of(p.sources[0]), software_ref("sw-active"));  // an active detector first
  EXPECT_EQ(ref_of(p.sources[1]),
            archive_fleet::monitoring_reference_digest(kProjNode, "native_rtp", {"zz-lost"}));
  EXPECT_EQ(ref_of(p.sources[2]), software_ref("sw-unobserved"));
  EXPECT_EQ(ref_of(p.sources[3]),
            archive_fleet::monitoring_reference_digest(kProjNode, "native_rtp", {"quiet"}));
  EXPECT_EQ(ref_of(p.sources[4]), software_ref("sw-quiet"));
  EXPECT_EQ(p.totals.software_sources, 3u);
  EXPECT_EQ(p.totals.software_unobserved, 1u);
  EXPECT_EQ(p.totals.native_degraded, 1u);
  EXPECT_EQ(p.totals.active_alarms, 1u);
}

TEST(NodeStatusProjection, UnknownIdsAndDisabledSources) {
  config::SourceConfig off = test_support::native_source("off", 1);
  off.enabled = false;
  StatusModel model = test_support::model_with({off});
  model.native_source_order.push_back("not-defined");
  NativeSourceModel& s = model.native_sources.at("off");
  s.silence_detectors[0].state = DetectorState::Active;
  const NodeStatusProjection p = project(model);
  EXPECT_EQ(p.sources_total, 1u);
  EXPECT_EQ(p.totals.native_sources, 1u);
  EXPECT_EQ(p.totals.native_enabled, 0u);
  EXPECT_EQ(p.totals.native_pcm_eligible, 0u);
  EXPECT_EQ(p.totals.no_current_packet_observation, 0u);
  EXPECT_EQ(p.totals.no_current_pcm_observation, 0u);
  EXPECT_EQ(p.totals.active_alarms, 1u);
  EXPECT_EQ(p.totals.unobserved_active_alarms, 1u);
  EXPECT_EQ(p.alarms_total, 3u);
}

TEST(NodeStatusProjection, AudioAlarmNeedsCurrentQuality) {
  StatusModel model = test_support::model_with({test_support::native_source("studio-a")});
  NativeSourceModel& s = model.native_sources.at("studio-a");
  test_support::observe_at(s, kProjNow);
  test_support::add_live_detectors(s);
  AlarmDetector& peak = s.live_analysis_detectors[2];
  peak.state = DetectorState::Active;
  peak.observed = true;
  std::map<std::string, int> lookups;
  store::PcmQuality answer = store::PcmQuality::AwaitingValidPcm;
  const AnalysisQualityLookup quality = [&](std::string_view id) {
    ++lookups[std::string(id)];
    return answer;
  };
  NodeStatusProjection p = project(model, quality);
  EXPECT_EQ(lookups["studio-a"], 1);  // looked up once, in the first pass
  EXPECT_EQ(p.totals.unobserved_active_alarms, 1u);
  EXPECT_FALSE(p.alarms[0].observation_valid_at_sample);
  EXPECT_EQ(std::get<store::NativeRtpSource>(p.sources[0].variant).quality,
            store::PcmQuality::AwaitingValidPcm);
  EXPECT_EQ(native_ref(p.sources[0]), test_support::golden_reference("native studio-a node a"));

  answer = store::PcmQuality::Current;
  p = project(model, quality);
  EXPECT_EQ(p.totals.unobserved_active_alarms, 0u);
  EXPECT_TRUE(p.alarms[0].observation_valid_at_sample);
  EXPECT_EQ(p.alarms[0].kind, store::AlarmKind::TruePeak);

  // Without an observed audio alarm the quality is looked up once, for the row.
  peak.observed = false;
  lookups.clear();
  p = project(model, quality);
  EXPECT_EQ(lookups["studio-a"], 1);
}

TEST(NodeStatusProjection, SoftwareRowsAndTotals) {
  StatusModel model;
  SoftwareSource s = software(kProjStation, false, true);
  s.detectors[0].acknowledged = true;
  s.detectors[0].observed = true;
  model.software_sources.emplace(kProjStation, std::move(s));
  NodeStatusProjection p = project(model);
  const auto& row = std::get<store::SoftwareAudioSource>(p.sources[0].variant);
  EXPECT_EQ(row.source_ref, test_support::golden_reference("software station node a"));
  EXPECT_FALSE(row.observation_valid_at_sample);
  ASSERT_EQ(p.alarms.size(), 1u);
  EXPECT_EQ(p.alarms[0].alarm_ref, test_support::golden_reference("alarm station:silence:1"));
  EXPECT_FALSE(p.alarms[0].observation_valid_at_sample);
  EXPECT_EQ(p.totals.software_unobserved, 1u);
  EXPECT_EQ(p.totals.unacknowledged_active_alarms, 0u);
  EXPECT_EQ(p.totals.unobserved_active_alarms, 1u);  // unobserved source: always counted

  model.software_sources.at(kProjStation).observation_ns = kProjNow;
  p = project(model);
  EXPECT_TRUE(p.alarms[0].observation_valid_at_sample);
  EXPECT_EQ(p.totals.unobserved_active_alarms, 0u);
}

TEST(NodeStatusProjection, SaturatingCounts) {
  EXPECT_EQ(saturating_add_u32(4'294'967'294u, 1), 4'294'967'295u);
  EXPECT_EQ(saturating_add_u32(4'294'967'295u, 1), 4'294'967'295u);
  EXPECT_EQ(saturating_add_u32(10, 1ull << 40), 4'294'967'295u);
  EXPECT_EQ(saturating_add_u32(10, 5), 15u);
}

TEST(NodeStatusProjection, RetiredExternalSourceUnderStableRetirements) {
  StatusModel model;
  ExternalNativeEntry entry;
  entry.preferred = notifications::build_native_detectors(test_support::native_source("x", 1),
                                                          test_support::run_counter());
  test_support::observe_at(*entry.preferred, kProjNow);
  entry.preferred->stream_detector.state = DetectorState::Active;
  entry.preferred->stream_detector.observed = true;
  entry.retirement_flag = std::make_shared<std::atomic<bool>>(false);
  entry.binding_engine_run = "0123456789abcdef0123456789abcdef";
  entry.retired = false;
  auto flag = entry.retirement_flag;
  model.native_source_order = {"x"};
  model.external_native_sources.emplace("x", std::move(entry));
  NodeStatusProjection p = fleet::with_stable_retirements(model, [&] { return project(model); });
  EXPECT_EQ(p.totals.native_lost, 1u);
  EXPECT_EQ(p.totals.unobserved_active_alarms, 0u);
  bool flipped = false;
  p = fleet::with_stable_retirements(model, [&] {
    NodeStatusProjection r = project(model);
    if (!flipped) flag->store(true);
    flipped = true;
    return r;
  });
  EXPECT_EQ(p.totals.native_lost, 0u);
  EXPECT_EQ(p.totals.unobserved_active_alarms, 1u);
  EXPECT_EQ(std::get<store::NativeRtpSource>(p.sources[0].variant).state,
            store::NativeState::Unknown);
}

}  // namespace
}  // namespace model
