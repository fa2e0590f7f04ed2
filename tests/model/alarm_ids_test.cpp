#include "model/alarm_ids.hpp"

#include <gtest/gtest.h>

#include "programme/identity.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

using test_support::native_source;
using Ids = std::set<std::string>;

const std::string kRadio = "0123456789abcdef0123456789abcdef";

config::HttpAudioSourceConfig radio(std::string id = kRadio, std::string label = "Radio") {
  config::HttpAudioSourceConfig s;
  s.source_id = std::move(id);
  s.label = std::move(label);
  s.url = "https://radio.example/live";
  return s;
}

config::EditableConfig config_of(std::vector<config::SourceConfig> sources,
                                 std::vector<config::HttpAudioSourceConfig> http = {}) {
  config::EditableConfig c;
  c.version = 1;
  c.sources = std::move(sources);
  c.http_audio_sources = std::move(http);
  c.audio_quality.enabled = false;
  return c;
}

TEST(AlarmIdSets, NativeSourcesDefineTheirStreamLegAndChannelIds) {
  EXPECT_EQ(collect_alarm_ids(config_of({native_source("a")})),
            (Ids{"a:near_full_scale:1", "a:near_full_scale:2", "a:silence:1", "a:silence:2",
                 "a:stream_loss"}));

  config::SourceConfig redundant = native_source("a");
  redundant.leg_b = config::TransportLeg{.address = {{239, 1, 2, 4}}, .port = 5004};
  EXPECT_EQ(collect_alarm_ids(config_of({redundant})).size(), 7u);
  EXPECT_TRUE(collect_alarm_ids(config_of({redundant})).contains("a:leg_b_loss"));

  config::EditableConfig grouped = config_of({native_source("a")});
  config::ThresholdGroup quiet{.source_id = "a", .channels = {2}};
  quiet.thresholds.silence_enabled = false;
  grouped.thresholds = {quiet};
  EXPECT_EQ(collect_alarm_ids(grouped),
            (Ids{"a:near_full_scale:1", "a:near_full_scale:2", "a:silence:1", "a:stream_loss"}));

  config::SourceConfig off = native_source("a");
  off.enabled = false;
  EXPECT_TRUE(collect_alarm_ids(config_of({off})).empty());
  EXPECT_TRUE(collect_alarm_ids(config_of({}, {radio()})).empty())
      << "an HTTP source with live analysis disabled defines nothing";
}

TEST(AlarmIdSets, LiveAnalysisAndProgrammeIdsMatchWhatReconciliationEnables) {
  config::SourceConfig source = native_source("a", 4);
  source.programmes = {{"main", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight}};
  config::EditableConfig c = config_of({source}, {radio()});
  c.audio_quality.enabled = true;
  c.audio_quality.alarms_enabled = true;

  StatusModel m = test_support::model_with({source});
  reconcile_live_analysis(m, c.audio_quality, 1);
  Ids enabled;
  const NativeSourceModel& a = m.native_sources.at("a");
  for (const AlarmDetector& d : a.live_analysis_detectors)
    if (d.state != DetectorState::Disabled) enabled.insert(d.alarm_id);
  for (const auto& [id, record] : a.programmes)
    for (const AlarmDetector& d : record.detectors)
      if (d.state != DetectorState::Disabled) enabled.insert(d.alarm_id);
  EXPECT_EQ(collect_live_alarm_ids(c.audio_quality, c.sources), enabled);
  EXPECT_TRUE(enabled.contains(programme::programme_reference(
      programme::physical_programme(source.programmes[0], 4), "a", "phase_inversion")));

  const Ids all = collect_alarm_ids(c);
  for (const char* kind :
       {"silence:1", "near_full_scale:2", "true_peak", "loudness_low", "loudness_high",
        "phase_inversion", "missing_channel", "channel_imbalance"})
    EXPECT_TRUE(all.contains(kRadio + ":" + kind)) << kind;
  EXPECT_FALSE(all.contains(kRadio + ":repeated_audio")) << "loops are off by default";
}

TEST(AlarmIdSets, HttpChannelThresholdsTakeOnlyChannelsOneAndTwo) {
  config::ThresholdGroup g{.source_id = kRadio, .channels = {2, 3}};
  g.thresholds.silence_raise_dbfs = -70.0;
  const std::vector<ChannelThresholds> t = http_channel_thresholds(std::vector{g}, kRadio);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].silence_raise_dbfs, -60.0);
  EXPECT_EQ(t[1].silence_raise_dbfs, -70.0);
}

TEST(AlarmRetirements, ChangedHttpSourcesRetireTheirOldIds) {
  config::EditableConfig before = config_of({native_source("a")}, {radio()});
  before.audio_quality.enabled = true;
  const Ids radio_ids = [&] {
    Ids ids;
    for (const std::string& id : collect_alarm_ids(before))
      if (id.starts_with(kRadio)) ids.insert(id);
    return ids;
  }();
  ASSERT_EQ(radio_ids.size(), 4u);

  struct Case {
    const char* name;
    std::function<void(config::EditableConfig&)> change;
    Ids retired;
  };
  const std::vector<Case> cases{
      {"nothing changes", [](auto&) {}, {}},
      {"label only", [](auto& c) { c.http_audio_sources[0].label = "Radio 2"; }, radio_ids},
      {"loudness threshold", [](auto& c) { c.audio_quality.loudness_high_lufs = -14.0; },
       radio_ids},
      {"a group naming channel 3 only",
       [](auto& c) {
         c.thresholds = {config::ThresholdGroup{.source_id = kRadio, .channels = {3}}};
       },
       {}},
      {"removed", [](auto& c) { c.http_audio_sources.clear(); }, radio_ids},
      {"native source changes alone", [](auto& c) { c.sources[0].label = "Other"; }, {}},
  };
  for (const Case& c : cases) {
    config::EditableConfig after = before;
    c.change(after);
    EXPECT_EQ(retired_alarm_ids(before, after), c.retired) << c.name;
  }
}

TEST(AlarmRetirements, AnHttpSourceNamedPgNeverRetiresProgrammeAlarms) {
  config::SourceConfig source = native_source("a");
  source.programmes = {{"main", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight}};
  config::EditableConfig before = config_of({source}, {radio("pg")});
  before.audio_quality.enabled = true;
  before.audio_quality.alarms_enabled = true;
  config::EditableConfig after = before;
  after.http_audio_sources[0].label = "Renamed";

  const Ids retired = retired_alarm_ids(before, after);
  EXPECT_FALSE(retired.empty());
  for (const std::string& id : retired) {
    EXPECT_FALSE(programme::is_programme_reference(id)) << id;
    EXPECT_TRUE(id.starts_with("pg:")) << id;
  }
  EXPECT_TRUE(retired.contains("pg:silence:1"));
  EXPECT_TRUE(retired.contains("pg:true_peak"));
  std::size_t programme_ids = 0;
  for (const std::string& id : collect_alarm_ids(before))
    programme_ids += programme::is_programme_reference(id) ? 1 : 0;
  EXPECT_EQ(programme_ids, 6u) << "the programme alarms exist and stay untouched";
}

}  // namespace
}  // namespace model
