#include "model/view.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "fleet/diagnostics.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

constexpr std::uint64_t kViewNow = 100'000'000'000;

// A decoded stereo source observed just now, with a leg-less configuration.
struct ViewBench {
  StatusModel model = test_support::model_with({test_support::native_source("a")});
  NativeSourceModel& source = model.native_sources.at("a");
  ViewBench() { test_support::observe_at(source, kViewNow); }
  SourceView view() const { return *fleet::find_local_definition(model, "a"); }
  std::string state() const {
    return std::string(source_state_word(derive_source_state(view(), kViewNow)));
  }
};

struct StateCase {
  const char* name;
  std::function<void(ViewBench&)> change;
  const char* state;
};

TEST(SourceState, RulesInOrder) {
  const std::vector<StateCase> cases{
      {"observed just now", [](ViewBench&) {}, "receiving"},
      {"disabled whatever its marks say",
       [](ViewBench& b) {
         b.source.config.enabled = false;
         b.source.stream_detector.state = DetectorState::Active;
       },
       "disabled"},
      {"never observed",
       [](ViewBench& b) {
         b.source.telemetry_ns.reset();
         b.source.previously_observed = false;
       },
       "configured"},
      {"observed before, no telemetry now", [](ViewBench& b) { b.source.telemetry_ns.reset(); },
       "unknown"},
      {"telemetry exactly 3 s old",
       [](ViewBench& b) { b.source.telemetry_ns = kViewNow - 3'000'000'000; }, "receiving"},
      {"telemetry 3 s and 1 ns old",
       [](ViewBench& b) { b.source.telemetry_ns = kViewNow - 3'000'000'001; }, "unknown"},
      {"telemetry after now", [](ViewBench& b) { b.source.telemetry_ns = kViewNow + 1; },
       "unknown"},
      {"stream loss active",
       [](ViewBench& b) { b.source.stream_detector.state = DetectorState::PendingClear; }, "lost"},
      {"stream loss active on an analysis-only source",
       [](ViewBench& b) {
         b.source.config.analysis = config::AnalysisConfig{.encoding = "L24"};
         b.source.stream_detector.state = DetectorState::Active;
       },
       "lost"},
      {"analysis only", [](ViewBench& b) { b.source.config.analysis = config::AnalysisConfig{}; },
       "analyzing"},
      {"analysis only and stale",
       [](ViewBench& b) {
         b.source.config.analysis = config::AnalysisConfig{};
         b.source.stale = true;
       },
       "unknown"},
      {"stale", [](ViewBench& b) { b.source.stale = true; }, "degraded"},
      {"one channel meter not fresh",
       [](ViewBench& b) { b.source.channel_meters[1].fresh = false; }, "degraded"},
      {"PCM 501 ms old", [](ViewBench& b) { b.source.pcm_ns = kViewNow - 501'000'000; },
       "degraded"},
      {"packet mark 1999999999 ns old",
       [](ViewBench& b) { b.source.last_packet_ns = kViewNow - 1'999'999'999; }, "receiving"},
      {"packet mark 2 s old",
       [](ViewBench& b) { b.source.last_packet_ns = kViewNow - 2'000'000'000; }, "degraded"},
      {"silence active",
       [](ViewBench& b) { b.source.silence_detectors[0].state = DetectorState::Active; },
       "degraded"},
      {"a leg detector active without a second leg",
       [](ViewBench& b) { b.source.legs[0].state = DetectorState::Active; }, "receiving"},
      {"second leg without a redundancy observation",
       [](ViewBench& b) { b.source.config.leg_b = config::TransportLeg{}; }, "degraded"},
      {"second leg, both legs receiving",
       [](ViewBench& b) {
         b.source.config.leg_b = config::TransportLeg{};
         b.source.redundancy =
             RedundancyObservation{.legs = {RedundancyLeg{.last_packet_ns = kViewNow},
                                            RedundancyLeg{.last_packet_ns = kViewNow}}};
       },
       "receiving"},
  };
  for (const StateCase& c : cases) {
    ViewBench b;
    c.change(b);
    EXPECT_EQ(b.state(), c.state) << c.name;
  }
}

TEST(SourceState, RetiredExternalViewIsUnknown) {
  StatusModel model;
  ExternalNativeEntry entry;
  entry.preferred = notifications::build_native_detectors(test_support::native_source("x"),
                                                          test_support::run_counter());
  test_support::observe_at(*entry.preferred, kViewNow);
  entry.retirement_flag = std::make_shared<std::atomic<bool>>(false);
  entry.binding_engine_run = "0123456789abcdef0123456789abcdef";
  entry.retired = false;
  model.external_native_sources.emplace("x", std::move(entry));
  const SourceView view = *fleet::find_local_definition(model, "x");
  EXPECT_EQ(derive_source_state(view, kViewNow), store::NativeState::Receiving);
  model.external_native_sources.at("x").retirement_flag->store(true);
  EXPECT_EQ(derive_source_state(view, kViewNow), store::NativeState::Unknown);
  EXPECT_FALSE(telemetry_live(view, kViewNow));
}

// Which rows count as observed: stream and leg rows need live telemetry alone; audio rows the
// meters and PCM too; live-analysis rows their own mark; programme rows their programme's.
TEST(DetectorObservation, ByRowClass) {
  ViewBench b;
  test_support::add_live_detectors(b.source);
  test_support::add_programme(b.source, test_support::stereo_programme());
  ProgrammeDetectors& programme = b.source.programmes.at("main");
  programme.observed = true;
  programme.observed_ns = kViewNow;
  const auto observed = [&](const AlarmDetector& d, RowClass c) {
    return is_detector_observed(b.view(), detector_row(d, c), kViewNow);
  };
  const AlarmDetector& silence = b.source.silence_detectors[0];
  const AlarmDetector& loudness = b.source.live_analysis_detectors[0];
  const AlarmDetector& stream = b.source.stream_detector;
  const AlarmDetector& in_programme = programme.detectors[0];
  EXPECT_TRUE(observed(silence, RowClass::Silence));
  EXPECT_TRUE(observed(loudness, RowClass::LiveAnalysis));
  EXPECT_TRUE(observed(in_programme, RowClass::Programme));

  b.source.last_meter_report_ns = kViewNow - 500'000'000;  // exactly 500 ms: still fresh
  EXPECT_TRUE(observed(silence, RowClass::Silence));
  b.source.last_meter_report_ns = kViewNow - 500'000'001;
  EXPECT_FALSE(observed(silence, RowClass::Silence));
  EXPECT_TRUE(observed(stream, RowClass::Stream));
  b.source.last_meter_report_ns = kViewNow;

  b.source.channel_meters[0].fresh = false;
  EXPECT_FALSE(observed(silence, RowClass::Silence));
  EXPECT_TRUE(observed(stream, RowClass::Stream));
  b.source.channel_meters[0].fresh = true;

  b.source.live_analysis_ns = kViewNow - 600'000'000;
  EXPECT_FALSE(observed(loudness, RowClass::LiveAnalysis));
  EXPECT_TRUE(observed(silence, RowClass::Silence));
  b.source.live_analysis_ns = kViewNow;

  // A stale programme mark: not observed although the source's own marks are fresh.
  programme.observed_ns = kViewNow - 600'000'000;
  EXPECT_FALSE(observed(in_programme, RowClass::Programme));
  programme.observed_ns = kViewNow + 1;  // after now
  EXPECT_FALSE(observed(in_programme, RowClass::Programme));

  b.source.stale = true;
  EXPECT_FALSE(observed(stream, RowClass::Stream));
}

TEST(DetectorObservation, ObservedAudioAlarm) {
  ViewBench b;
  test_support::add_live_detectors(b.source);
  AlarmDetector& peak = b.source.live_analysis_detectors[2];
  ASSERT_EQ(peak.kind, AlarmKind::TruePeak);
  peak.state = DetectorState::Active;
  peak.observed = true;
  EXPECT_TRUE(
      is_observed_audio_alarm(b.view(), detector_row(peak, RowClass::LiveAnalysis), kViewNow));
  EXPECT_TRUE(any_observed_audio_alarm(b.view(), kViewNow));
  peak.observed = false;
  EXPECT_FALSE(any_observed_audio_alarm(b.view(), kViewNow));
  // A silence alarm is not of an audio kind.
  b.source.silence_detectors[0].state = DetectorState::Active;
  b.source.silence_detectors[0].observed = true;
  EXPECT_FALSE(any_observed_audio_alarm(b.view(), kViewNow));
}

TEST(SourceView, PresentationsAndAges) {
  ViewBench b;
  b.source.engine_run = "0123456789abcdef0123456789abcdef";
  b.source.stream_identity = StreamIdentity{.engine_run = 1, .stream_generation = 9};
  const SourceView retired = b.view().retired_presentation();
  EXPECT_FALSE(retired.telemetry_mark());
  EXPECT_FALSE(retired.stream_generation());
  EXPECT_FALSE(retired.engine_run());
  EXPECT_TRUE(retired.packet_mark());
  EXPECT_TRUE(retired.stale());
  const SourceView cleared = b.view().cleared_observations();
  EXPECT_TRUE(cleared.telemetry_mark());
  EXPECT_FALSE(cleared.packet_mark());
  EXPECT_FALSE(cleared.pcm_mark());
  EXPECT_TRUE(cleared.channel_meters().empty());
  EXPECT_FALSE(meters_live(cleared, kViewNow));

  EXPECT_EQ(mark_age_ms(kViewNow - 1'999'999, kViewNow), std::optional<std::uint64_t>(1));
  EXPECT_EQ(mark_age_ms(kViewNow + 1, kViewNow), std::nullopt);
  EXPECT_EQ(mark_age_ms(std::nullopt, kViewNow), std::nullopt);
}

}  // namespace
}  // namespace model
