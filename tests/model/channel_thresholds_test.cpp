#include "model/channel_thresholds.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "model/software_thresholds.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

using test_support::event_lines;

TEST(ChannelThresholdUpdate, ValidationAndChannelRefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(ChannelThresholds&)> tweak;
    std::vector<std::uint64_t> channels;
    std::string source_id;
    std::string error;
  };
  const std::vector<Case> cases{
      {"clear equal to raise",
       [](auto& t) { t.silence_clear_dbfs = t.silence_raise_dbfs; },
       {1},
       "a",
       "silence clear threshold must exceed its raise threshold"},
      {"-160.0001 dBFS",
       [](auto& t) { t.near_full_scale_dbfs = -160.0001; },
       {1},
       "a",
       "thresholds must be finite dBFS in -160..=0"},
      {"NaN",
       [](auto& t) { t.silence_raise_dbfs = std::nan(""); },
       {1},
       "a",
       "thresholds must be finite dBFS in -160..=0"},
      {"99,999,999 ns hold",
       [](auto& t) { t.silence_clear_ns = 99'999'999; },
       {1},
       "a",
       "audio holds must be between 100 ms and one day"},
      {"unknown source", [](auto&) {}, {1}, "zz", "unknown source ID"},
      {"empty channel list",
       [](auto&) {},
       {},
       "a",
       "channels must name configured one-based channel IDs"},
      {"channel 0", [](auto&) {}, {0}, "a", "channels must name configured one-based channel IDs"},
      {"channel 3 of 2",
       [](auto&) {},
       {3},
       "a",
       "channels must name configured one-based channel IDs"},
      {"duplicate", [](auto&) {}, {2, 2}, "a", "duplicate threshold channel IDs"},
  };
  for (const Case& c : cases) {
    StatusModel m = test_support::model_with({test_support::native_source("a")});
    ChannelThresholds t;
    t.silence_enabled = false;
    c.tweak(t);
    auto result = update_channel_thresholds(m, c.source_id, c.channels, t, 5);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_TRUE(m.native_sources.at("a").thresholds[0].silence_enabled) << c.name;
  }

  // The edges that pass: 0 and -160 dBFS, holds of exactly 100 ms and one day.
  ChannelThresholds edges;
  edges.silence_raise_dbfs = -160.0;
  edges.silence_clear_dbfs = 0.0;
  edges.silence_raise_ns = 100'000'000;
  edges.near_full_scale_clear_ns = 86'400'000'000'000;
  EXPECT_TRUE(validate_detector_thresholds(edges).has_value());
}

TEST(ChannelThresholdUpdate, DisablingAnActiveAlarmRetiresItAndEnablingReturnsItInactive) {
  StatusModel m = test_support::model_with({test_support::native_source("a")});
  NativeSourceModel& s = m.native_sources.at("a");
  std::vector<Event> raised;
  set_detector_state(s.silence_detectors[1], "a", DetectorState::Active, 1, "m", raised);
  set_detector_state(s.near_full_scale_detectors[1], "a", DetectorState::PendingRaise, 1, "m",
                     raised);

  ChannelThresholds off;
  off.silence_enabled = false;
  auto disabled = update_channel_thresholds(m, "a", std::vector<std::uint64_t>{2}, off, 10);
  ASSERT_TRUE(disabled.has_value()) << disabled.error();
  EXPECT_EQ(event_lines(*disabled),
            (std::vector<std::string>{
                "alarm_retired disabled<-active a:silence:2: detector explicitly disabled; no "
                "measured recovery",
                "near_full_scale inactive<-pending_raise a:near_full_scale:2: threshold "
                "configuration changed",
                "thresholds_changed unknown<-- -: channel/group detector thresholds updated; "
                "continuous holds reset"}));
  EXPECT_EQ(s.silence_detectors[1].occurrence.form, AlarmOccurrence::Form::Retired);
  EXPECT_EQ(disabled->back().source_id, "a");
  EXPECT_FALSE(disabled->back().channel.has_value());

  // The same thresholds again: nothing at all, not even the summary.
  auto again = update_channel_thresholds(m, "a", std::vector<std::uint64_t>{2}, off, 11);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());

  auto enabled =
      update_channel_thresholds(m, "a", std::vector<std::uint64_t>{2}, ChannelThresholds{}, 12);
  ASSERT_TRUE(enabled.has_value());
  EXPECT_EQ(event_lines(*enabled),
            (std::vector<std::string>{
                "silence inactive<-disabled a:silence:2: detector enabled; awaiting valid "
                "observations",
                "thresholds_changed unknown<-- -: channel/group detector thresholds updated; "
                "continuous holds reset"}));
}

TEST(ChannelThresholdUpdate, ChangedPartRestartsOnlyItsOccurrenceButBothHoldsAreReset) {
  StatusModel m = test_support::model_with({test_support::native_source("a")});
  NativeSourceModel& s = m.native_sources.at("a");
  std::vector<Event> events;
  set_detector_state(s.silence_detectors[0], "a", DetectorState::Active, 1, "m", events);
  set_detector_state(s.near_full_scale_detectors[0], "a", DetectorState::Active, 1, "m", events);
  s.near_full_scale_detectors[0].hold_valid_ns = 100'000'000;
  const std::uint64_t silence_sequence = s.silence_detectors[0].occurrence.sequence;
  const std::uint64_t peak_sequence = s.near_full_scale_detectors[0].occurrence.sequence;

  ChannelThresholds quieter;
  quieter.silence_raise_dbfs = -70.0;
  auto changed = update_channel_thresholds(m, "a", std::vector<std::uint64_t>{1}, quieter, 5);
  ASSERT_TRUE(changed.has_value());
  ASSERT_EQ(changed->size(), 1u) << "active detectors revert silently; only the summary";
  EXPECT_NE(s.silence_detectors[0].occurrence.sequence, silence_sequence);
  EXPECT_EQ(s.near_full_scale_detectors[0].occurrence.sequence, peak_sequence);
  EXPECT_EQ(s.near_full_scale_detectors[0].hold_valid_ns, 0u);
  EXPECT_EQ(s.thresholds[0].silence_raise_dbfs, -70.0);
}

}  // namespace
}  // namespace model
