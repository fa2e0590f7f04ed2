#include "notifications/detectors.hpp"

#include <gtest/gtest.h>

#include "support/model_fixtures.hpp"

namespace notifications {
namespace {

using model::DetectorState;

std::vector<std::string> ids_and_states(const std::vector<model::AlarmDetector>& list) {
  std::vector<std::string> out;
  for (const model::AlarmDetector& d : list)
    out.push_back(d.alarm_id + "=" + std::string(model::detector_state_name(d.state)));
  return out;
}

TEST(NativeAlarmSet, SourceShapesDecideWhichDetectorsStartEvaluable) {
  auto counter = test_support::run_counter();
  const model::NativeSourceModel stereo =
      build_native_detectors(test_support::native_source("s"), counter);
  EXPECT_EQ(ids_and_states(stereo.silence_detectors),
            (std::vector<std::string>{"s:silence:1=inactive", "s:silence:2=inactive"}));
  EXPECT_EQ(
      ids_and_states(stereo.near_full_scale_detectors),
      (std::vector<std::string>{"s:near_full_scale:1=inactive", "s:near_full_scale:2=inactive"}));
  EXPECT_EQ(ids_and_states(stereo.legs),
            (std::vector<std::string>{"s:leg_a_loss=disabled", "s:leg_b_loss=disabled"}));
  EXPECT_EQ(stereo.stream_detector.alarm_id, "s:stream_loss");
  EXPECT_EQ(stereo.stream_detector.state, DetectorState::Inactive);
  EXPECT_EQ(stereo.thresholds.size(), 2u);
  EXPECT_EQ(stereo.channel_meters.size(), 2u);
  EXPECT_EQ(stereo.silence_detectors[1].occurrence_counter, counter);
  EXPECT_EQ(stereo.silence_detectors[1].channel, 2u);
  EXPECT_FALSE(stereo.silence_detectors[1].acknowledged);
  EXPECT_EQ(stereo.silence_detectors[1].occurrence.form, model::AlarmOccurrence::Form::None);
  EXPECT_TRUE(stereo.monitoring_enabled && stereo.decoded);

  const model::NativeSourceModel empty =
      build_native_detectors(test_support::native_source("z", 0), counter);
  EXPECT_TRUE(empty.silence_detectors.empty() && empty.near_full_scale_detectors.empty());
  EXPECT_EQ(empty.legs.size(), 2u);

  const model::NativeSourceModel wide =
      build_native_detectors(test_support::native_source("w", 12), counter);
  EXPECT_EQ(wide.silence_detectors[11].alarm_id, "w:silence:12");

  config::SourceConfig analysis_only = test_support::native_source("an");
  analysis_only.analysis = config::AnalysisConfig{.encoding = "L24"};
  analysis_only.leg_b = config::TransportLeg{.address = {{239, 1, 2, 4}}, .port = 5004};
  const model::NativeSourceModel checked = build_native_detectors(analysis_only, counter);
  EXPECT_EQ(checked.silence_detectors[0].state, DetectorState::Disabled);
  EXPECT_EQ(checked.legs[0].state, DetectorState::Inactive);
  EXPECT_FALSE(checked.decoded);

  config::SourceConfig off = test_support::native_source("off");
  off.enabled = false;
  const model::NativeSourceModel disabled = build_native_detectors(off, counter);
  EXPECT_EQ(disabled.stream_detector.state, DetectorState::Disabled);
  EXPECT_EQ(disabled.near_full_scale_detectors[0].state, DetectorState::Disabled);
}

TEST(NativeAlarmSet, ChannelPairIsAppendedSilenceFirstAndDisabled) {
  std::vector<model::AlarmDetector> list;
  append_channel_detectors(list, "h", nullptr, 1);
  append_channel_detectors(list, "h", nullptr, 2);
  EXPECT_EQ(ids_and_states(list),
            (std::vector<std::string>{"h:silence:1=disabled", "h:near_full_scale:1=disabled",
                                      "h:silence:2=disabled", "h:near_full_scale:2=disabled"}));
  EXPECT_EQ(list[3].channel, 2u);
  EXPECT_EQ(list[3].occurrence_counter, nullptr);
}

}  // namespace
}  // namespace notifications
