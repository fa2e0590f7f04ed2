#include "model/live_settings.hpp"

#include <gtest/gtest.h>

#include "programme/identity.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

using test_support::event_lines;
using test_support::native_source;

LiveAnalysisSettings all_live_alarms() {
  LiveAnalysisSettings s;
  s.enabled = true;
  s.alarms_enabled = true;
  s.loops_enabled = true;
  s.repeat_alarms_enabled = true;
  return s;
}

// The kinds of the "enabled" events of a pass, in order.
std::vector<std::string> enabled_kinds(const std::vector<Event>& events) {
  std::vector<std::string> kinds;
  for (const Event& e : events)
    if (e.previous_state == "disabled") kinds.push_back(e.kind);
  return kinds;
}

TEST(LiveReconcile, FirstPassEnablesTheKindsEachSourceShapeAllows) {
  struct Case {
    const char* name;
    std::uint64_t channels;
    bool layout;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases{
      {"stereo",
       2,
       false,
       {"loudness_high", "loudness_low", "true_peak", "channel_imbalance", "phase_inversion",
        "repeated_audio", "missing_channel"}},
      {"mono", 1, false, {"loudness_high", "loudness_low", "true_peak", "repeated_audio"}},
      {"six channels, no layout", 6, false, {"true_peak", "repeated_audio"}},
      {"six channels with a layout",
       6,
       true,
       {"loudness_high", "loudness_low", "true_peak", "repeated_audio"}},
  };
  for (const Case& c : cases) {
    config::SourceConfig source = native_source("a", c.channels);
    if (c.layout) source.loudness_layout = common::ChannelLayout::Surround51;
    StatusModel m = test_support::model_with({source});
    const std::vector<Event> events = reconcile_live_analysis(m, all_live_alarms(), 9);
    EXPECT_EQ(enabled_kinds(events), c.kinds) << c.name;
    EXPECT_EQ(events.size(), c.kinds.size()) << c.name;
    for (const Event& e : events) {
      EXPECT_EQ(e.message, "live analysis detector enabled") << c.name;
      EXPECT_EQ(e.state, "inactive") << c.name;
      EXPECT_EQ(e.monotonic_ns, 9u) << c.name;
    }
  }
}

TEST(LiveReconcile, SwitchesThatKeepDetectorsDisabled) {
  struct Case {
    const char* name;
    std::function<void(LiveAnalysisSettings&)> tweak;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases{
      {"loops off keeps repeated audio off",
       [](auto& s) { s.loops_enabled = false; },
       {"loudness_high", "loudness_low", "true_peak", "channel_imbalance", "phase_inversion",
        "missing_channel"}},
      {"alarms off with analysis on", [](auto& s) { s.alarms_enabled = false; }, {}},
      {"another source selected", [](auto& s) { s.source_ids = {"b"}; }, {}},
  };
  for (const Case& c : cases) {
    StatusModel m = test_support::model_with({native_source("a"), native_source("b")});
    LiveAnalysisSettings settings = all_live_alarms();
    c.tweak(settings);
    std::vector<Event> events = reconcile_live_analysis(m, settings, 1);
    std::erase_if(events, [](const Event& e) { return e.source_id != "a"; });
    EXPECT_EQ(enabled_kinds(events), c.kinds) << c.name;
  }
}

TEST(LiveReconcile, UnselectedSourceRetiresItsDetectorsOnceAndASecondPassIsSilent) {
  config::SourceConfig analysis_only = native_source("c");
  analysis_only.analysis = config::AnalysisConfig{.encoding = "L24"};
  config::SourceConfig disabled = native_source("d");
  disabled.enabled = false;
  StatusModel m = test_support::model_with({native_source("a"), analysis_only, disabled});
  reconcile_live_analysis(m, all_live_alarms(), 1);
  EXPECT_TRUE(m.native_sources.at("c").live_analysis_detectors.empty());
  EXPECT_TRUE(m.native_sources.at("d").live_analysis_detectors.empty());

  std::vector<Event> raised;
  NativeSourceModel& a = m.native_sources.at("a");
  set_detector_state(a.live_analysis_detectors[2], "a", DetectorState::Active, 2, "m", raised);

  LiveAnalysisSettings unselected = all_live_alarms();
  unselected.source_ids = {"c"};
  const std::vector<Event> retired = reconcile_live_analysis(m, unselected, 3);
  ASSERT_EQ(retired.size(), 7u);
  EXPECT_EQ(test_support::event_line(retired[2]),
            "alarm_retired disabled<-active a:true_peak: live analysis detector disabled or "
            "unselected");
  for (const Event& e : retired) EXPECT_EQ(e.kind, "alarm_retired");
  EXPECT_TRUE(reconcile_live_analysis(m, unselected, 4).empty());
}

TEST(LiveReconcile, SecondPassRevertsPendingDetectorsAndLeavesSettledOnes) {
  StatusModel m = test_support::model_with({native_source("a")});
  reconcile_live_analysis(m, all_live_alarms(), 1);
  NativeSourceModel& a = m.native_sources.at("a");
  std::vector<Event> scratch;
  set_detector_state(a.live_analysis_detectors[0], "a", DetectorState::PendingRaise, 2, "m",
                     scratch);
  set_detector_state(a.live_analysis_detectors[1], "a", DetectorState::Active, 2, "m", scratch);
  set_detector_state(a.live_analysis_detectors[1], "a", DetectorState::PendingClear, 2, "m",
                     scratch);
  set_detector_state(a.live_analysis_detectors[2], "a", DetectorState::Active, 2, "m", scratch);
  a.live_analysis_detectors[1].hold_valid_ns = 200'000'000;
  EXPECT_EQ(event_lines(reconcile_live_analysis(m, all_live_alarms(), 5)),
            (std::vector<std::string>{
                "loudness_high inactive<-pending_raise a:loudness_high: live analysis "
                "configuration reconciled",
                "loudness_low active<-pending_clear a:loudness_low: live analysis configuration "
                "reconciled"}));
  EXPECT_EQ(a.live_analysis_detectors[1].hold_valid_ns, 0u);
  EXPECT_FALSE(a.live_analysis_detectors[1].observed);
  EXPECT_TRUE(reconcile_live_analysis(m, all_live_alarms(), 6).empty());
}

TEST(LiveReconcile, ChangedThresholdRestartsTheOccurrenceOfARaisedDetectorWithoutAnEvent) {
  StatusModel m = test_support::model_with({native_source("a")});
  reconcile_live_analysis(m, all_live_alarms(), 1);
  AlarmDetector& high = m.native_sources.at("a").live_analysis_detectors[0];
  std::vector<Event> scratch;
  set_detector_state(high, "a", DetectorState::Active, 2, "m", scratch);
  high.acknowledged = true;
  const std::uint64_t sequence = high.occurrence.sequence;
  LiveAnalysisSettings louder = all_live_alarms();
  louder.loudness_high_lufs = -12.0;
  EXPECT_TRUE(reconcile_live_analysis(m, louder, 3).empty());
  EXPECT_EQ(high.state, DetectorState::Active);
  EXPECT_TRUE(high.acknowledged);
  ASSERT_TRUE(high.occurrence.raised());
  EXPECT_GT(high.occurrence.sequence, sequence);
}

TEST(LiveReconcile, ProgrammesAreBuiltReplacedAndRemovedWithTheirIdentities) {
  config::SourceConfig source = native_source("a", 4);
  source.programmes = {{"main", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight},
                       {"lcr", "LCR", {1, 2, 3}, common::ChannelLayout::Lcr}};
  StatusModel m = test_support::model_with({source});
  const std::vector<Event> first = reconcile_live_analysis(m, all_live_alarms(), 1);
  NativeSourceModel& a = m.native_sources.at("a");
  ASSERT_EQ(a.programmes.size(), 2u);
  const ProgrammeDetectors& lcr = a.programmes.at("lcr");
  // Three channels: the channel kinds stay disabled, loudness needs only its switch.
  std::vector<std::string> lcr_enabled;
  for (const AlarmDetector& d : lcr.detectors)
    if (d.state == DetectorState::Inactive) lcr_enabled.emplace_back(alarm_kind_text(d.kind));
  EXPECT_EQ(lcr_enabled, (std::vector<std::string>{"loudness_high", "loudness_low", "true_peak",
                                                   "repeated_audio"}));
  const std::string old_id = a.programmes.at("main").detectors[0].alarm_id;
  EXPECT_EQ(old_id, programme::programme_reference(a.programmes.at("main").programme, "a",
                                                   "loudness_high"));
  std::size_t programme_events = 0;
  for (const Event& e : first)
    if (e.programme) {
      ++programme_events;
      EXPECT_EQ(e.message, "programme detector enabled");
    }
  EXPECT_EQ(programme_events, 7u + 4u);

  // A changed label replaces the record: the enabled detectors retire, new IDs come up.
  m.native_sources.at("a").config.programmes[0].label = "Main mix";
  const std::vector<Event> relabelled = reconcile_live_analysis(m, all_live_alarms(), 2);
  ASSERT_EQ(relabelled.size(), 14u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(relabelled[i].kind, "alarm_retired");
    EXPECT_EQ(relabelled[i].message,
              "programme definition changed administratively; no measured recovery");
    EXPECT_EQ(relabelled[i].programme->label, "Main");
    EXPECT_EQ(relabelled[i + 7].message, "programme detector enabled");
    EXPECT_EQ(relabelled[i + 7].programme->label, "Main mix");
    EXPECT_NE(relabelled[i + 7].alarm_id, relabelled[i].alarm_id);
  }

  // Removing a programme retires its enabled detectors once.
  m.native_sources.at("a").config.programmes.pop_back();
  const std::vector<Event> removed = reconcile_live_analysis(m, all_live_alarms(), 3);
  ASSERT_EQ(removed.size(), 4u);
  for (const Event& e : removed)
    EXPECT_EQ(e.message, "programme removed administratively; no measured recovery");
  EXPECT_FALSE(m.native_sources.at("a").programmes.contains("lcr"));

  // A changed channel count rebuilds every programme (source_channels differs).
  NativeSourceModel& source_record = m.native_sources.at("a");
  source_record.channel_count = 6;
  const std::vector<Event> widened = reconcile_live_analysis(m, all_live_alarms(), 4);
  EXPECT_EQ(widened.size(), 14u);
  EXPECT_EQ(source_record.programmes.at("main").programme.source_channels, 6u);
}

TEST(LiveApplicability, ProgrammeAndSettingsDecideWhetherADetectorApplies) {
  config::SourceConfig source = native_source("a");
  source.programmes = {{"main", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight}};
  StatusModel m = test_support::model_with({source});
  reconcile_live_analysis(m, all_live_alarms(), 1);
  NativeSourceModel& a = m.native_sources.at("a");
  const AlarmDetector programme_phase = a.programmes.at("main").detectors[4];
  EXPECT_TRUE(detector_applies(a, programme_phase));
  EXPECT_TRUE(detector_applies(a, a.stream_detector));
  a.config.programmes[0].label = "Renamed";
  EXPECT_FALSE(detector_applies(a, programme_phase));
  EXPECT_TRUE(detector_applies(a, a.live_analysis_detectors[0]));
  a.applied_settings->source_ids = {"b"};
  EXPECT_FALSE(detector_applies(a, a.live_analysis_detectors[0]));
}

}  // namespace
}  // namespace model
