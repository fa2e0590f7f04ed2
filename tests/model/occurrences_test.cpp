#include "model/occurrences.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "archive_fleet/reference.hpp"
#include "model/live_settings.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

const std::string kOccurrenceContext = "0123456789abcdef0123456789abcdef";

// A decoded stereo source "a" reconciled with every live-analysis alarm on, and a programme.
struct OccurrenceBench {
  StatusModel model;
  NativeSourceModel* source = nullptr;
  OccurrenceBench() {
    config::SourceConfig config = test_support::native_source("a");
    config.programmes = {test_support::stereo_programme()};
    model = test_support::model_with({config});
    LiveAnalysisSettings settings;
    settings.alarms_enabled = true;
    settings.repeat_alarms_enabled = true;
    (void)reconcile_live_analysis(model, settings, 1);
    source = &model.native_sources.at("a");
  }
  AlarmDetector& raise(AlarmDetector& d, DetectorState state = DetectorState::Active) {
    std::vector<Event> events;
    set_detector_state(d, "a", state, 5, "test", events);
    return d;
  }
  AlarmDetector& live(AlarmKind kind) {
    for (AlarmDetector& d : source->live_analysis_detectors)
      if (d.kind == kind) return d;
    throw std::runtime_error("no such kind");
  }
};

TEST(Occurrences, FoundOnlyWhileTheDetectorApplies) {
  OccurrenceBench b;
  AlarmDetector& high = b.raise(b.live(AlarmKind::LoudnessHigh));
  ASSERT_TRUE(occurrence_valid(high.occurrence));
  const std::optional<Occurrence> found = find_software_alarm(b.model, "a", high.alarm_id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sequence, high.occurrence.sequence);
  EXPECT_EQ(found->generation, 1u);
  // The source leaves the selection: the detector no longer applies although it is active.
  b.source->applied_settings->source_ids = {"other"};
  EXPECT_FALSE(find_software_alarm(b.model, "a", high.alarm_id));
  EXPECT_TRUE(list_source_occurrences(b.model, "a").empty());
  // A silence alarm applies whatever the settings say.
  AlarmDetector& silence = b.raise(b.source->silence_detectors[1]);
  ASSERT_EQ(list_source_occurrences(b.model, "a").size(), 1u);
  EXPECT_EQ(list_source_occurrences(b.model, "a")[0], occurrence_key(silence));
}

TEST(Occurrences, ProgrammeLabelChangeStopsApplying) {
  OccurrenceBench b;
  AlarmDetector& d = b.raise(b.source->programmes.at("main").detectors[0]);
  EXPECT_TRUE(find_software_alarm(b.model, "a", d.alarm_id));
  b.source->config.programmes[0].label = "Renamed";
  EXPECT_FALSE(find_software_alarm(b.model, "a", d.alarm_id));
}

TEST(Occurrences, UnavailableOccurrenceGivesNothing) {
  OccurrenceBench b;
  AlarmDetector& silence = b.source->silence_detectors[0];
  silence.occurrence_counter.reset();
  b.raise(silence);
  EXPECT_EQ(silence.occurrence.form, AlarmOccurrence::Form::Unavailable);
  EXPECT_FALSE(find_software_alarm(b.model, "a", silence.alarm_id));
  EXPECT_TRUE(list_source_occurrences(b.model, "a").empty());
}

TEST(Occurrences, KeyIsBigEndian) {
  AlarmDetector d = new_detector("x", AlarmKind::Silence, 1, DetectorState::Active, nullptr);
  d.occurrence = AlarmOccurrence{
      .form = AlarmOccurrence::Form::Raised, .generation = 0x0102, .sequence = 0x0A0B0C};
  const OccurrenceKey key = occurrence_key(d);
  EXPECT_EQ(key.sequence, (std::array<std::uint8_t, 8>{0, 0, 0, 0, 0, 0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(key.generation, (std::array<std::uint8_t, 8>{0, 0, 0, 0, 0, 0, 0x01, 0x02}));
}

TEST(Occurrences, SoftwareDetectorsWithoutApplicability) {
  StatusModel model;
  SoftwareSource s;
  s.source_id = "sw";
  s.detectors.push_back(new_detector("sw:silence:1", AlarmKind::Silence, 1, DetectorState::Inactive,
                                     test_support::run_counter()));
  std::vector<Event> events;
  set_detector_state(s.detectors[0], "sw", DetectorState::Active, 1, "t", events);
  model.software_sources.emplace("sw", std::move(s));
  EXPECT_TRUE(find_software_alarm(model, "sw", "sw:silence:1"));
  EXPECT_FALSE(find_software_alarm(model, "sw", "sw:silence:2"));
  EXPECT_FALSE(find_software_alarm(model, "nowhere", "sw:silence:1"));
}

TEST(Occurrences, ApplicableIds) {
  OccurrenceBench b;
  const std::vector<std::string> ids = applicable_alarm_ids(*b.source);
  // 2 silence, 2 near full scale, 6 live and 6 programme (repeated audio needs loops, which
  // the settings leave off), the stream detector.
  EXPECT_EQ(ids.size(), 17u);
  EXPECT_EQ(std::ranges::count(ids, "a:repeated_audio"), 0);
  EXPECT_EQ(ids.front(), "a:silence:1");
  EXPECT_EQ(ids.back(), "a:stream_loss");
}

notifications::Target native_target(AlarmKind kind, std::optional<std::uint64_t> channel) {
  return notifications::Target{.source_id = "a",
                               .source_kind = notifications::TargetSourceKind::NativeRtp,
                               .alarm_kind = kind,
                               .scope = notifications::TargetScopeSource{.channel = channel}};
}

std::string source_ref(std::string_view label, std::string_view id) {
  return archive_fleet::monitoring_reference_digest(kOccurrenceContext, label, {id});
}
std::string alarm_ref(std::string_view label, std::string_view id, std::string_view alarm) {
  return archive_fleet::monitoring_reference_digest(kOccurrenceContext, "alarm",
                                                    {source_ref(label, id), alarm});
}

TEST(ControlTarget, FirstUnacknowledgedRaisedTargetWins) {
  OccurrenceBench b;
  b.raise(b.source->silence_detectors[0]).acknowledged = true;
  b.raise(b.source->silence_detectors[1]);
  const std::vector<notifications::Target> targets{native_target(AlarmKind::Silence, 1),
                                                   native_target(AlarmKind::Silence, 2)};
  const auto result =
      resolve_control_target(b.model, targets, kOccurrenceContext, source_ref("native_rtp", "a"),
                             alarm_ref("native_rtp", "a", "a:silence:2"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, "a");
  EXPECT_EQ(result->second, "a:silence:2");
  // References of another kind label do not match.
  EXPECT_FALSE(resolve_control_target(b.model, targets, kOccurrenceContext,
                                      source_ref("software_audio", "a"),
                                      alarm_ref("software_audio", "a", "a:silence:2")));
}

TEST(ControlTarget, PendingRaiseAndScopesDoNotMatch) {
  OccurrenceBench b;
  b.raise(b.source->silence_detectors[0], DetectorState::PendingRaise);
  const std::vector<notifications::Target> pending{native_target(AlarmKind::Silence, 1)};
  EXPECT_FALSE(resolve_control_target(b.model, pending, kOccurrenceContext,
                                      source_ref("native_rtp", "a"),
                                      alarm_ref("native_rtp", "a", "a:silence:1")));
  // A channel-less target never matches a channel row, nor a programme target a source row.
  const DetectorRow silence = detector_row(b.source->silence_detectors[0], RowClass::Silence);
  EXPECT_FALSE(row_matches_target(native_target(AlarmKind::Silence, std::nullopt), silence));
  EXPECT_TRUE(row_matches_target(native_target(AlarmKind::Silence, 1), silence));
  notifications::Target programme = native_target(AlarmKind::LoudnessHigh, std::nullopt);
  programme.scope = notifications::TargetScopeProgramme{
      .programme_id = "main", .channels = {1, 2}, .layout = common::ChannelLayout::StereoLeftRight};
  const AlarmDetector& in_programme = b.source->programmes.at("main").detectors[0];
  EXPECT_TRUE(row_matches_target(programme, detector_row(in_programme, RowClass::Programme)));
  EXPECT_FALSE(row_matches_target(
      programme, detector_row(b.live(AlarmKind::LoudnessHigh), RowClass::LiveAnalysis)));
}

TEST(ControlTarget, SoftwareAndExternalSources) {
  StatusModel model;
  SoftwareSource s;
  s.source_id = "sw";
  s.detectors.push_back(
      new_detector("sw:silence:1", AlarmKind::Silence, 1, DetectorState::Active, nullptr));
  model.software_sources.emplace("sw", std::move(s));
  notifications::Target target{.source_id = "sw",
                               .source_kind = notifications::TargetSourceKind::SoftwareAudio,
                               .alarm_kind = AlarmKind::Silence,
                               .scope = notifications::TargetScopeSource{.channel = 1}};
  const std::vector<notifications::Target> targets{target};
  const std::string sref = source_ref("software_audio", "sw");
  const std::string aref = alarm_ref("software_audio", "sw", "sw:silence:1");
  EXPECT_TRUE(resolve_control_target(model, targets, kOccurrenceContext, sref, aref));
  model.software_sources.at("sw").detectors[0].acknowledged = true;
  EXPECT_FALSE(resolve_control_target(model, targets, kOccurrenceContext, sref, aref));

  // An external source: the alarm must be among the runtime's current alarms, the mark clear.
  ExternalNativeEntry entry;
  entry.preferred = notifications::build_native_detectors(test_support::native_source("a"),
                                                          test_support::run_counter());
  entry.preferred->stream_detector.state = DetectorState::Active;
  entry.retirement_flag = std::make_shared<std::atomic<bool>>(false);
  entry.binding_engine_run = "0123456789abcdef0123456789abcdef";
  entry.retired = false;
  model.external_native_sources.emplace("a", std::move(entry));
  const std::vector<notifications::Target> stream{
      native_target(AlarmKind::StreamLoss, std::nullopt)};
  const std::string nref = source_ref("native_rtp", "a");
  const std::string stream_ref = alarm_ref("native_rtp", "a", "a:stream_loss");
  EXPECT_FALSE(resolve_control_target(model, stream, kOccurrenceContext, nref, stream_ref));
  model.external_native_sources.at("a").current_alarm_ids = {"a:stream_loss"};
  EXPECT_TRUE(resolve_control_target(model, stream, kOccurrenceContext, nref, stream_ref));
  model.external_native_sources.at("a").retirement_flag->store(true);
  EXPECT_FALSE(resolve_control_target(model, stream, kOccurrenceContext, nref, stream_ref));
}

}  // namespace
}  // namespace model
