#include "model/http_source.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

using test_support::event_lines;

const std::string kStation = "89abcdef0123456789abcdef01234567";

config::HttpAudioSourceConfig station(std::string label = "Station") {
  config::HttpAudioSourceConfig s;
  s.source_id = kStation;
  s.label = std::move(label);
  s.kind = config::HttpAudioKind::HttpMp3;
  s.profile = config::HttpAudioProfile::Mpeg1Layer3Mono44k1Or48kV1;
  s.url = "https://station.example/live.mp3";
  return s;
}

LiveAnalysisSettings every_alarm() {
  LiveAnalysisSettings s;
  s.alarms_enabled = true;
  s.loops_enabled = true;
  s.repeat_alarms_enabled = true;
  return s;
}

const std::vector<ChannelThresholds> kDefaultPair(2);

TEST(HttpSourceModel, FirstApplicationEnablesElevenDetectorsThenAPolicyInterruption) {
  StatusModel m;
  m.occurrence_counter = test_support::run_counter();
  auto events = apply_http_source(m, station(), kDefaultPair, every_alarm(), 7);
  ASSERT_TRUE(events.has_value()) << events.error();
  const std::vector<std::string> lines = event_lines(*events);
  ASSERT_EQ(lines.size(), 11u) << "no detector is pending, so the interruption adds nothing";
  EXPECT_EQ(lines[0], "silence inactive<-disabled " + kStation +
                          ":silence:1: HTTP detector enabled; awaiting observations");
  EXPECT_EQ(lines[3], "near_full_scale inactive<-disabled " + kStation +
                          ":near_full_scale:2: HTTP detector enabled; awaiting observations");
  EXPECT_EQ(lines[10], "missing_channel inactive<-disabled " + kStation +
                           ":missing_channel: HTTP detector enabled; awaiting observations");
  const SoftwareSource& record = m.software_sources.at(kStation);
  EXPECT_EQ(record.definition_digest,
            common::sha256_hex(config::http_audio_source_text(station())));
  EXPECT_EQ(record.detectors.size(), 11u);

  auto again = apply_http_source(m, station(), kDefaultPair, every_alarm(), 8);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

TEST(HttpSourceModel, SelectionAndChannelSwitchesDecideEachDetector) {
  struct Case {
    const char* name;
    std::function<void(LiveAnalysisSettings&, std::vector<ChannelThresholds>&)> tweak;
    std::size_t enabled;
  };
  const std::vector<Case> cases{
      {"not selected: every detector off",
       [](auto& s, auto&) { s.source_ids = {"0000000000000000000000000000aaaa"}; }, 0},
      {"silence off on channel 2 only", [](auto&, auto& t) { t[1].silence_enabled = false; }, 10},
      {"live alarms off keeps the four channel detectors",
       [](auto& s, auto&) { s.alarms_enabled = false; }, 4},
  };
  for (const Case& c : cases) {
    StatusModel m;
    LiveAnalysisSettings settings = every_alarm();
    std::vector<ChannelThresholds> thresholds = kDefaultPair;
    c.tweak(settings, thresholds);
    ASSERT_TRUE(apply_http_source(m, station(), thresholds, settings, 1).has_value()) << c.name;
    std::size_t enabled = 0;
    for (const AlarmDetector& d : m.software_sources.at(kStation).detectors)
      enabled += d.state != DetectorState::Disabled ? 1 : 0;
    EXPECT_EQ(enabled, c.enabled) << c.name;
  }
}

TEST(HttpSourceModel, AChangedThresholdReplacesTheRecordAndItsActiveAlarmRestartsInactive) {
  StatusModel m;
  m.occurrence_counter = test_support::run_counter();
  ASSERT_TRUE(apply_http_source(m, station(), kDefaultPair, every_alarm(), 1).has_value());
  SoftwareSource& first = m.software_sources.at(kStation);
  first.context = store::SoftwareEventContext{
      .source_revision = 2, .fetch_epoch = 3, .media = {store::SoftwareEventMedia::Mp3{44100, 2}}};
  std::vector<Event> scratch;
  set_detector_state(first.detectors[0], kStation, DetectorState::Active, 2, "m", scratch);

  std::vector<ChannelThresholds> louder = kDefaultPair;
  louder[0].silence_raise_dbfs = -65.0;
  auto replaced = apply_http_source(m, station(), louder, every_alarm(), 3);
  ASSERT_TRUE(replaced.has_value());
  ASSERT_EQ(replaced->size(), 22u);
  EXPECT_EQ(test_support::event_line((*replaced)[0]),
            "alarm_retired disabled<-active " + kStation +
                ":silence:1: HTTP source or observation policy retired administratively; no "
                "measured recovery");
  ASSERT_TRUE((*replaced)[0].software.has_value()) << "retirements carry the old context";
  EXPECT_EQ((*replaced)[0].software->fetch_epoch, 3u);
  EXPECT_EQ((*replaced)[11].message, "HTTP detector enabled; awaiting observations");
  EXPECT_FALSE((*replaced)[11].software.has_value());
  EXPECT_EQ(m.software_sources.at(kStation).detectors[0].state, DetectorState::Inactive);

  // A label alone changes the digest and replaces the record too.
  auto relabelled = apply_http_source(m, station("Station 2"), louder, every_alarm(), 4);
  ASSERT_TRUE(relabelled.has_value());
  EXPECT_EQ(relabelled->size(), 22u);
}

TEST(HttpSourceModel, AChangedSwitchReplacesTheRecordAndForgetsItsEvidence) {
  StatusModel m;
  ASSERT_TRUE(apply_http_source(m, station(), kDefaultPair, every_alarm(), 1).has_value());
  SoftwareSource& record = m.software_sources.at(kStation);
  std::vector<Event> scratch;
  set_detector_state(record.detectors[1], kStation, DetectorState::PendingRaise, 2, "m", scratch);
  record.observation_ns = 5;
  record.accumulated_frames = 4800;
  LiveAnalysisSettings fewer = every_alarm();
  fewer.repeat_alarms_enabled = false;
  auto changed = apply_http_source(m, station(), kDefaultPair, fewer, 3);
  ASSERT_TRUE(changed.has_value());
  ASSERT_EQ(changed->size(), 11u + 10u);
  EXPECT_EQ(test_support::event_line((*changed)[1]),
            "alarm_retired disabled<-pending_raise " + kStation +
                ":near_full_scale:1: HTTP source or observation policy retired administratively; "
                "no measured recovery");
  const SoftwareSource& now = m.software_sources.at(kStation);
  EXPECT_EQ(now.detectors[9].state, DetectorState::Disabled);
  EXPECT_FALSE(now.observation_ns.has_value());
  EXPECT_EQ(now.accumulated_frames, 0u);
}

TEST(HttpSourceModel, RefusalsAndRetirement) {
  StatusModel m;
  auto one = apply_http_source(m, station(), std::vector<ChannelThresholds>(1), every_alarm(), 1);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), "HTTP alarm thresholds must contain two maximum-profile channels");
  std::vector<ChannelThresholds> bad = kDefaultPair;
  bad[1].silence_clear_dbfs = -61.0;
  EXPECT_EQ(apply_http_source(m, station(), bad, every_alarm(), 1).error(),
            "silence clear threshold must exceed its raise threshold");
  EXPECT_TRUE(m.software_sources.empty());

  ASSERT_TRUE(apply_http_source(m, station(), kDefaultPair, every_alarm(), 2).has_value());
  const std::vector<Event> retired = retire_http_source(m, kStation, 3);
  EXPECT_EQ(retired.size(), 11u);
  EXPECT_EQ(retired[0].message, "HTTP source retired administratively; no measured recovery");
  EXPECT_TRUE(retire_http_source(m, kStation, 4).empty());

  ASSERT_TRUE(apply_http_source(m, station(), kDefaultPair, every_alarm(), 5).has_value());
  auto all = apply_http_source(m, std::nullopt, {}, every_alarm(), 6);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 11u);
  EXPECT_TRUE(m.software_sources.empty());
}

TEST(HttpSourceRestore, PersistedRecordsSurviveOnlyWithTheirDeclaration) {
  const std::vector<config::HttpAudioSourceConfig> configured{station()};
  const auto record = [](std::string digest) {
    return nlohmann::json{
        {"source_id", kStation},
        {"kind", "http_mp3"},
        {"profile", "mpeg1_layer3_44k1_or_48k_mono_stereo_v1"},
        {"source_definition_sha256", digest},
        {"observed_identity", {{"source_revision", "1"}}},
        {"observation_valid", true},
        {"quality_repeat_period_ms", 5000},
        {"alarms",
         {{{"id", kStation + ":silence:1"}}, {{"id", kStation + ":silence:2"}}, {{"id", 5}}}}};
  };
  const std::string digest = http_declaration_digest(station());
  HttpRestoreContext context{.http_sources = configured,
                             .document_revision = 4,
                             .alarm_retained = [](std::string_view id, std::uint64_t revision) {
                               return revision == 4 && id.ends_with(":silence:2");
                             }};

  nlohmann::json kept = record(digest);
  ASSERT_TRUE(filter_persisted_http_source(context, kept));
  EXPECT_EQ(common::dump_json_value(kept),
            R"({"alarms":[{"id":")" + kStation +
                R"(:silence:2"}],"kind":"http_mp3",)"
                R"("observation_valid":false,"profile":"mpeg1_layer3_44k1_or_48k_mono_stereo_v1",)"
                R"("source_definition_sha256":")" +
                digest + R"(","source_id":")" + kStation + R"("})");

  struct Drop {
    const char* name;
    std::function<void(nlohmann::json&)> tweak;
  };
  for (const Drop& d : std::vector<Drop>{
           {"another digest",
            [](auto& r) { r["source_definition_sha256"] = std::string(64, 'a'); }},
           {"another kind", [](auto& r) { r["kind"] = "http_ogg_opus"; }},
           {"another profile", [](auto& r) { r["profile"] = "stereo_48k_20ms_v1"; }},
           {"unconfigured source", [](auto& r) { r["source_id"] = std::string(32, 'f'); }},
           {"no source ID", [](auto& r) { r.erase("source_id"); }},
       }) {
    nlohmann::json r = record(digest);
    d.tweak(r);
    const nlohmann::json before = r;
    EXPECT_FALSE(filter_persisted_http_source(context, r)) << d.name;
    EXPECT_EQ(r, before) << d.name << ": a dropped record is not edited";
  }
}

}  // namespace
}  // namespace model

namespace model {
namespace {

TEST(HttpSourceRestore, RetainKnownAlarmsTrimsInPlace) {
  // A window of instants 5 to 9 and two known alarms, as the state store's filter holds them.
  const AlarmFilter filter = [](std::string_view id, std::uint64_t instant) {
    return instant >= 5 && instant <= 9 && (id == "s:silence" || id == "s:stream_loss");
  };
  const nlohmann::json alarms = nlohmann::json::parse(
      R"([{"id":"s:silence","n":1},{"kind":"no id"},{"id":5},{"id":"s:gone"},"s:silence",)"
      R"({"id":"s:stream_loss","n":2}])");
  struct Case {
    nlohmann::json alarms;
    AlarmFilter filter;
    std::uint64_t instant;
    const char* expected;
  };
  const Case cases[] = {
      {alarms, filter, 5, R"([{"id":"s:silence","n":1},{"id":"s:stream_loss","n":2}])"},
      {alarms, filter, 9, R"([{"id":"s:silence","n":1},{"id":"s:stream_loss","n":2}])"},
      {alarms, filter, 4, "[]"},
      {alarms, filter, 10, "[]"},
      {alarms, AlarmFilter{}, 7, "[]"},
      {nlohmann::json::array(), filter, 7, "[]"},
      {nlohmann::json::object({{"id", "s:silence"}}), filter, 7, R"({"id":"s:silence"})"},
  };
  for (const Case& c : cases) {
    nlohmann::json trimmed = c.alarms;
    retain_known_alarms(trimmed, c.filter, c.instant);
    EXPECT_EQ(trimmed.dump(), c.expected) << c.instant;
  }
}

}  // namespace
}  // namespace model
