#include "model/source_row.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "fleet/diagnostics.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

constexpr std::uint64_t kRowNow = 80'000'000'000;

struct RowBench {
  StatusModel model;
  NativeSourceModel* source = nullptr;
  explicit RowBench(config::SourceConfig config = test_support::native_source("a")) {
    model = test_support::model_with({config});
    source = &model.native_sources.at(config.source_id);
    test_support::observe_at(*source, kRowNow);
    test_support::add_live_detectors(*source);
  }
  SourceRow row(bool audio_current = true) const {
    return read_source_row(*fleet::find_local_definition(model, source->source_id),
                           SourceRowInputs{.source_ref = "ref"}, kRowNow, audio_current);
  }
};

void raise(AlarmDetector& d, DetectorState state, bool acknowledged = false, bool observed = true) {
  d.state = state;
  d.acknowledged = acknowledged;
  d.observed = observed;
}

TEST(SourceRow, CountsOverTheWalk) {
  RowBench b;
  raise(b.source->silence_detectors[0], DetectorState::PendingClear, true);
  raise(b.source->near_full_scale_detectors[0], DetectorState::PendingRaise);
  raise(b.source->stream_detector, DetectorState::Active, false, false);
  raise(b.source->legs[0], DetectorState::Active);  // no second leg: not counted
  const SourceRow row = b.row();
  EXPECT_EQ(row.alarms_total, 2u + 2u + 7u + 1u);
  EXPECT_EQ(row.active_alarms, 2u);
  EXPECT_EQ(row.unacknowledged_active_alarms, 1u);
  EXPECT_EQ(row.unobserved_active_alarms, 1u);  // the stream detector's own flag is clear
  EXPECT_EQ(row.label, "Studio");
  const auto& native = std::get<store::NativeRtpSource>(row.source.variant);
  EXPECT_EQ(native.source_ref, "ref");
  EXPECT_EQ(native.state, store::NativeState::Lost);  // the stream detector is active
}

TEST(SourceRow, AudioKindsNeedCurrentAnalysis) {
  RowBench b;
  AlarmDetector& peak = b.source->live_analysis_detectors[2];
  ASSERT_EQ(peak.kind, AlarmKind::TruePeak);
  raise(peak, DetectorState::Active, true);
  raise(b.source->silence_detectors[1], DetectorState::Active, true);
  EXPECT_EQ(b.row(true).unobserved_active_alarms, 0u);
  EXPECT_EQ(b.row(false).unobserved_active_alarms, 1u);  // the silence alarm stays observed
}

TEST(SourceRow, AnalysisSourceCountsStreamAndLegsOnly) {
  config::SourceConfig config = test_support::native_source("an");
  config.analysis = config::AnalysisConfig{.encoding = "L24"};
  config.leg_b = config::TransportLeg{};
  RowBench b(config);
  raise(b.source->silence_detectors[0], DetectorState::Active);
  EXPECT_EQ(b.row().alarms_total, 3u);
  EXPECT_EQ(b.row().active_alarms, 0u);
}

TEST(SourceRow, LabelFallback) {
  config::SourceConfig config = test_support::native_source("a");
  config.label = " \u200b\t ";
  RowBench b(config);
  EXPECT_EQ(b.row().label, "Source");
  b.source->config.label = "";
  EXPECT_EQ(b.row().label, "Source");
}

TEST(SourceRow, RetiredSourceHasEveryActiveAlarmUnobserved) {
  StatusModel model;
  ExternalNativeEntry entry;
  entry.preferred = notifications::build_native_detectors(test_support::native_source("x"),
                                                          test_support::run_counter());
  test_support::observe_at(*entry.preferred, kRowNow);
  raise(entry.preferred->stream_detector, DetectorState::Active);
  raise(entry.preferred->silence_detectors[0], DetectorState::Active);
  entry.retirement_flag = std::make_shared<std::atomic<bool>>(false);
  entry.binding_engine_run = "0123456789abcdef0123456789abcdef";
  entry.retired = false;
  auto flag = entry.retirement_flag;
  model.external_native_sources.emplace("x", std::move(entry));
  const SourceView view = *fleet::find_local_definition(model, "x");
  const SourceRowInputs inputs{.source_ref = "r", .quality = store::PcmQuality::Current};
  SourceRow live = read_source_row(view, inputs, kRowNow, true);
  EXPECT_EQ(live.active_alarms, 2u);
  EXPECT_EQ(live.unobserved_active_alarms, 0u);
  flag->store(true);
  SourceRow retired = read_source_row(view, inputs, kRowNow, true);
  EXPECT_EQ(retired.active_alarms, 2u);
  EXPECT_EQ(retired.unobserved_active_alarms, 2u);
  const auto& native = std::get<store::NativeRtpSource>(retired.source.variant);
  EXPECT_FALSE(native.packet_age_ms);
  EXPECT_FALSE(native.pcm_valid_at_sample);
  EXPECT_EQ(native.quality, store::PcmQuality::StaleOrInvalidated);
}

TEST(SourceRow, DefinitionlessExternalEntryHasNoDetectors) {
  StatusModel model;
  model.external_native_sources.emplace("x", ExternalNativeEntry{});
  const SourceRow row = read_source_row(*fleet::find_local_definition(model, "x"),
                                        SourceRowInputs{.source_ref = "r"}, kRowNow, true);
  EXPECT_EQ(row.alarms_total, 0u);
  EXPECT_EQ(row.active_alarms, 0u);
  EXPECT_EQ(row.label, "Source");
}

TEST(SourceRow, WrittenWithItsMembersInOrder) {
  RowBench b;
  const std::string text = common::write_json_text(b.row());
  EXPECT_EQ(text.substr(0, 31), "{\"source\":{\"kind\":\"native_rtp\",");
  EXPECT_NE(text.find("\"label\":\"Studio\",\"alarms_total\":12,\"active_alarms\":0,"
                      "\"unacknowledged_active_alarms\":0,\"unobserved_active_alarms\":0}"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace model
