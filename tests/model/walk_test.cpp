#include "model/walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/diagnostics.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

using test_support::native_source;

std::vector<std::string> walk_ids(DetectorWalk walk) {
  std::vector<std::string> ids;
  while (std::optional<DetectorRow> row = walk.next()) ids.emplace_back(row->alarm_id);
  return ids;
}

std::vector<std::string> walk_ids(const NativeSourceModel& source) {
  return walk_ids(DetectorWalk(source));
}

// A decoded mono source with live-analysis detectors, two programmes and a second leg.
NativeSourceModel full_source(bool analysis, bool leg_b) {
  config::SourceConfig config = native_source("s", 1);
  if (leg_b) config.leg_b = config::TransportLeg{.media_interface = "eth1"};
  if (analysis) config.analysis = config::AnalysisConfig{.encoding = "L24", .reason = "r"};
  NativeSourceModel source =
      notifications::build_native_detectors(config, test_support::run_counter());
  source.live_analysis_detectors =
      new_live_detectors("s", source.stream_detector.occurrence_counter);
  source.live_analysis_detectors.resize(1);
  common::ProgrammeDefinition mono{
      .programme_id = "z", .label = "Z", .channels = {1}, .layout = common::ChannelLayout::Mono};
  test_support::add_programme(source, mono);
  mono.programme_id = "b";
  test_support::add_programme(source, mono);
  for (auto& [id, p] : source.programmes) p.detectors.resize(1);
  return source;
}

TEST(DetectorWalk, OrderAndInclusionRules) {
  const NativeSourceModel decoded = full_source(false, true);
  const std::vector<std::string> ids = walk_ids(decoded);
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids[0], "s:silence:1");
  EXPECT_EQ(ids[1], "s:near_full_scale:1");
  EXPECT_EQ(ids[2], "s:loudness_high");
  // Programmes in key order: "b" before "z".
  EXPECT_EQ(ids[3], decoded.programmes.at("b").detectors[0].alarm_id);
  EXPECT_EQ(ids[4], decoded.programmes.at("z").detectors[0].alarm_id);
  EXPECT_EQ(ids[5], "s:stream_loss");
  EXPECT_EQ(ids[6], "s:leg_a_loss");
  EXPECT_EQ(ids[7], "s:leg_b_loss");

  // An analysis-only source walks only its stream detector and, with a second leg, the legs.
  EXPECT_EQ(walk_ids(full_source(true, true)),
            (std::vector<std::string>{"s:stream_loss", "s:leg_a_loss", "s:leg_b_loss"}));
  EXPECT_EQ(walk_ids(full_source(true, false)), std::vector<std::string>{"s:stream_loss"});
  // Without a second leg the leg detectors are not walked.
  EXPECT_EQ(walk_ids(full_source(false, false)).size(), 6u);
}

TEST(DetectorWalk, RowsCarryTheDetectorsFields) {
  NativeSourceModel source = full_source(false, true);
  AlarmDetector& silence = source.silence_detectors[0];
  silence.state = DetectorState::PendingClear;
  silence.hold_valid_ns = 1'999'999;
  silence.mute_until = 77;
  silence.acknowledged = true;
  DetectorWalk walk(source);
  const DetectorRow row = *walk.next();
  EXPECT_EQ(row.channel, std::optional<std::uint64_t>(1));
  EXPECT_EQ(row.kind, "silence");
  EXPECT_EQ(row.hold_evidence_ms, 1u);
  EXPECT_EQ(row.mute_until, std::optional<std::uint64_t>(77));
  EXPECT_TRUE(row.acknowledged);
  EXPECT_TRUE(row.active());
  EXPECT_EQ(row.row_class, RowClass::Silence);
  const DetectorRow programme = *walk.nth(2);
  EXPECT_EQ(programme.row_class, RowClass::Programme);
  ASSERT_NE(programme.programme, nullptr);
  EXPECT_EQ(programme.programme->programme_id, "b");
  const DetectorRow leg = *walk.nth(2);
  EXPECT_EQ(leg.row_class, RowClass::LegB);
  EXPECT_EQ(leg.kind, "leg_a_loss");
}

TEST(DetectorWalk, SkipsAndSizeBounds) {
  const NativeSourceModel source = full_source(false, true);
  DetectorWalk walk(source);
  WalkSizeHint hint = walk.size_hint();
  EXPECT_EQ(hint.lower, 6u);  // the legs add nothing to the lower bound
  EXPECT_EQ(hint.upper, std::optional<std::size_t>(8));
  EXPECT_EQ(walk.advance_by(3), 0u);
  hint = walk.size_hint();
  EXPECT_EQ(hint.lower, 3u);
  EXPECT_EQ(hint.upper, std::optional<std::size_t>(5));
  // Skipping past the end reports how many rows were missing.
  EXPECT_EQ(walk.advance_by(9), 4u);
  EXPECT_FALSE(walk.next());
  EXPECT_EQ(walk.size_hint().lower, 0u);
  EXPECT_EQ(walk.size_hint().upper, std::optional<std::size_t>(0));
}

TEST(DetectorWalk, CountsAndNoDetectors) {
  StatusModel model = test_support::model_with({native_source("a", 0)});
  const SourceView view = *fleet::find_local_definition(model, "a");
  EXPECT_EQ(count_source_detectors(view), 1u);  // the stream detector alone
  model.native_sources.at("a").config.leg_b = config::TransportLeg{};
  EXPECT_EQ(count_source_detectors(view), 3u);
}

}  // namespace
}  // namespace model
