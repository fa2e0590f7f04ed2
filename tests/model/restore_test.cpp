#include "model/restore.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "model/http_source.hpp"
#include "model/snapshot.hpp"
#include "model/software_evidence.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

using nlohmann::json;

constexpr std::uint64_t kRestoreNow = 9'000'000'000;
const std::string kRestoreStation = "89abcdef0123456789abcdef01234567";

json restore_fixture() {
  std::ifstream in(std::string(TOLVANE_FIXTURES_DIR) + "/model/runtime_state_restore.json");
  return json::parse(in);
}

// Sources "a" (with a programme), "b", "c" and the disabled "off", as after a restart.
StatusModel restarted_model() {
  config::SourceConfig a = test_support::native_source("a");
  a.programmes = {test_support::stereo_programme()};
  config::SourceConfig off = test_support::native_source("off");
  off.enabled = false;
  StatusModel model = test_support::model_with(
      {a, test_support::native_source("b"), test_support::native_source("c"), off});
  test_support::add_programme(model.native_sources.at("a"), test_support::stereo_programme());
  model.native_sources.at("a").config.programmes = {test_support::stereo_programme()};
  model.native_sources.at("b").silence_detectors[0].state = DetectorState::Disabled;
  return model;
}

TEST(AlarmRestore, RaisedAlarmsComeBackActiveAndUnobserved) {
  StatusModel model = restarted_model();
  NativeSourceModel& a = model.native_sources.at("a");
  // A leftover hold, mute and observation of the new run are all cleared by restore.
  a.silence_detectors[0].hold_started_at = 5;
  a.silence_detectors[0].hold_valid_ns = 100;
  a.silence_detectors[0].observed = true;
  a.silence_detectors[0].mute_until = 1;
  a.silence_detectors[0].muted_until_utc = "x";
  const std::uint64_t before = model.occurrence_counter->next();

  const std::vector<Event> events = restore_alarms(model, restore_fixture(), kRestoreNow);
  ASSERT_EQ(events.size(), 3u);
  for (const Event& e : events) {
    EXPECT_EQ(e.kind, "alarm_restored");
    EXPECT_EQ(e.state, "active");
    EXPECT_FALSE(e.previous_state);
    EXPECT_EQ(e.monotonic_ns, kRestoreNow);
    EXPECT_EQ(e.message,
              "unresolved alarm restored; observation continuity and prior mute expiry are "
              "unknown");
  }
  EXPECT_EQ(*events[0].alarm_id, "a:silence:1");
  EXPECT_EQ(*events[1].alarm_id, "a:near_full_scale:2");
  EXPECT_EQ(*events[2].alarm_id, "a:stream_loss");

  const AlarmDetector& silence = a.silence_detectors[0];
  EXPECT_EQ(silence.state, DetectorState::Active);  // persisted pending_clear
  EXPECT_TRUE(silence.acknowledged);
  EXPECT_FALSE(silence.observed);
  EXPECT_FALSE(silence.hold_started_at);
  EXPECT_EQ(silence.hold_valid_ns, 0u);
  EXPECT_FALSE(silence.mute_until);
  EXPECT_FALSE(silence.muted_until_utc);
  ASSERT_TRUE(silence.occurrence.raised());
  EXPECT_EQ(silence.occurrence.sequence, before + 1);  // a new sequence, drawn now
  EXPECT_EQ(silence.occurrence.generation, std::optional<std::uint64_t>(1));
  EXPECT_FALSE(a.near_full_scale_detectors[1].acknowledged);  // "yes" is not a bool
  EXPECT_FALSE(a.stream_detector.acknowledged);
  // pending_raise and inactive are not restored; a leg detector of a one-leg source is disabled.
  EXPECT_EQ(a.silence_detectors[1].state, DetectorState::Inactive);
  EXPECT_EQ(a.near_full_scale_detectors[0].state, DetectorState::Inactive);
  EXPECT_EQ(a.legs[0].state, DetectorState::Disabled);
  EXPECT_TRUE(a.restored);

  // 1999 and 120001 and a text give 120000; the first matching programme entry wins.
  EXPECT_EQ(a.repeated_content.repeat_period_ms, 120'000u);
  EXPECT_EQ(a.programmes.at("main").repeated_content.repeat_period_ms, 4'500u);
  EXPECT_EQ(model.native_sources.at("b").repeated_content.repeat_period_ms, 120'000u);
  EXPECT_EQ(model.native_sources.at("c").repeated_content.repeat_period_ms, 120'000u);
  // A disabled detector is skipped; "b" restores nothing; a disabled source is not touched.
  EXPECT_FALSE(model.native_sources.at("b").restored);
  EXPECT_EQ(model.native_sources.at("off").repeated_content.repeat_period_ms, 120'000u);
  EXPECT_EQ(model.native_sources.at("off").stream_detector.state, DetectorState::Disabled);
}

TEST(AlarmRestore, RepeatPeriodRule) {
  const std::vector<std::pair<json, std::uint64_t>> cases{
      {2000, 2000},      {120000, 120000},  {1999, 120000}, {120001, 120000},
      {"60000", 120000}, {60000.0, 120000}, {-5, 120000},   {nullptr, 120000}};
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(restored_repeat_period(&value), expected) << value.dump();
  EXPECT_EQ(restored_repeat_period(nullptr), 120000u);
}

// The software part: a snapshot written before the restart restores into a new model built
// from the same declaration; a changed definition digest restores nothing and interrupts
// nothing.
struct SoftwareRestoreBench {
  StatusModel model;
  SoftwareRestoreBench() {
    model.occurrence_counter = test_support::run_counter();
    config::HttpAudioSourceConfig declaration;
    declaration.source_id = kRestoreStation;
    declaration.label = "Station";
    declaration.url = "https://station.example/live.opus";
    LiveAnalysisSettings settings;
    settings.alarms_enabled = true;
    EXPECT_TRUE(
        apply_http_source(model, declaration, std::vector<ChannelThresholds>(2), settings, 1)
            .has_value());
  }
  SoftwareSource& source() { return model.software_sources.at(kRestoreStation); }
};

TEST(AlarmRestore, SoftwareSourceFromItsOwnSnapshot) {
  SoftwareRestoreBench before;
  SoftwareSource& old = before.source();
  old.detectors[0].state = DetectorState::PendingClear;
  old.detectors[0].acknowledged = true;
  old.detectors[1].state = DetectorState::PendingRaise;
  old.repeated_content.repeat_period_ms = 8000;
  const json persisted = snapshot_sources_now(before.model, kRestoreNow);

  SoftwareRestoreBench after;
  after.source().context = store::SoftwareEventContext{
      .source_revision = 1, .fetch_epoch = 2, .media = {store::OggOpusMedia{.serial = 3}}};
  after.source().detectors[1].state = DetectorState::PendingRaise;
  const std::vector<Event> events = restore_alarms(after.model, persisted, kRestoreNow);
  const std::vector<std::string> lines = test_support::event_lines(events);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "near_full_scale inactive<-pending_raise " + kRestoreStation +
                          ":near_full_scale:1: restored HTTP scope is unobserved");
  EXPECT_EQ(lines[1], "alarm_restored active<-- " + kRestoreStation +
                          ":silence:1: unresolved HTTP alarm restored; observations and prior "
                          "mute expiry unknown");
  EXPECT_TRUE(events[1].software);
  EXPECT_EQ(after.source().detectors[0].state, DetectorState::Active);
  EXPECT_TRUE(after.source().detectors[0].acknowledged);
  EXPECT_EQ(after.source().repeated_content.repeat_period_ms, 8000u);

  SoftwareRestoreBench changed;
  changed.source().definition_digest = std::string(64, 'e');
  changed.source().detectors[1].state = DetectorState::PendingRaise;
  EXPECT_TRUE(restore_alarms(changed.model, persisted, kRestoreNow).empty());
  EXPECT_EQ(changed.source().detectors[1].state, DetectorState::PendingRaise);

  SoftwareRestoreBench thresholds;
  thresholds.source().thresholds[1].silence_clear_dbfs = -50.0;
  EXPECT_TRUE(restore_alarms(thresholds.model, persisted, kRestoreNow).empty());

  SoftwareRestoreBench policy;
  policy.source().applied_settings.true_peak_dbtp = -2.0;
  EXPECT_TRUE(restore_alarms(policy.model, persisted, kRestoreNow).empty());
}

}  // namespace
}  // namespace model
