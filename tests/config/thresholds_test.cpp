// Audio-quality settings and detector thresholds: defaults, the strict readers (every member
// optional, null never), the default test and the golden bytes of the compact and indented
// writers.
#include "config/thresholds.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace config {
namespace {

constexpr const char* kDefaultAudioQuality =
    R"({"enabled":true,"standard":"bs1770","source_ids":[],"loops_enabled":false,)"
    R"("alarms_enabled":false,"loudness_alarms_enabled":true,"peak_alarms_enabled":true,)"
    R"("channel_alarms_enabled":true,"repeat_alarms_enabled":false,"loudness_low_lufs":-35.0,)"
    R"("loudness_high_lufs":-16.0,"true_peak_dbtp":-1.0,"imbalance_db":6.0,)"
    R"("phase_correlation":-0.8,"raise_ms":5000,"clear_ms":2000,"floor_dbfs":-60.0})";

constexpr const char* kDefaultDetectors =
    R"({"silence_enabled":true,"silence_raise_dbfs":-60.0,"silence_clear_dbfs":-57.0,)"
    R"("silence_raise_ns":10000000000,"silence_clear_ns":2000000000,)"
    R"("near_full_scale_enabled":true,"near_full_scale_dbfs":-0.1,)"
    R"("near_full_scale_raise_ns":1000000000,"near_full_scale_clear_ns":2000000000})";

std::expected<AudioQualityConfig, std::string> read_aq(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected("parse: " + node.error());
  auto r = read_audio_quality(*node);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

std::expected<std::vector<ThresholdGroup>, std::string> read_groups(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected("parse: " + node.error());
  auto r = read_threshold_groups(*node);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

template <class Fn>
std::string written(Fn&& fn, bool pretty = false) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink, pretty);
  fn(w);
  return out;
}

TEST(AudioQuality, EmptyObjectIsTheDefaultRecord) {
  for (const char* text : {"{}", "[]", kDefaultAudioQuality}) {
    SCOPED_TRACE(text);
    auto aq = read_aq(text);
    ASSERT_TRUE(aq) << aq.error();
    EXPECT_TRUE(audio_quality_is_default(*aq));
    EXPECT_EQ(written([&](auto& w) { write_audio_quality(w, *aq); }), kDefaultAudioQuality);
  }
  EXPECT_TRUE(audio_quality_is_default(AudioQualityConfig{}));
}

TEST(AudioQuality, OneChangedMemberIsWrittenWithAllSeventeen) {
  auto aq = read_aq(R"({"standard":"ebu_r128_live"})");
  ASSERT_TRUE(aq) << aq.error();
  EXPECT_EQ(aq->standard, AnalysisStandard::EbuR128Live);
  EXPECT_FALSE(audio_quality_is_default(*aq));
  std::string expected = kDefaultAudioQuality;
  expected.replace(expected.find("bs1770"), 6, "ebu_r128_live");
  EXPECT_EQ(written([&](auto& w) { write_audio_quality(w, *aq); }), expected);
}

TEST(AudioQuality, DefaultTestLooksAtEveryMember) {
  using Change = void (*)(AudioQualityConfig&);
  const std::pair<const char*, Change> changes[] = {
      {"enabled", [](AudioQualityConfig& a) { a.enabled = false; }},
      {"standard", [](AudioQualityConfig& a) { a.standard = AnalysisStandard::AtscA85; }},
      {"source_ids", [](AudioQualityConfig& a) { a.source_ids.push_back("x"); }},
      {"loops_enabled", [](AudioQualityConfig& a) { a.loops_enabled = true; }},
      {"alarms_enabled", [](AudioQualityConfig& a) { a.alarms_enabled = true; }},
      {"loudness_alarms_enabled", [](AudioQualityConfig& a) { a.loudness_alarms_enabled = false; }},
      {"peak_alarms_enabled", [](AudioQualityConfig& a) { a.peak_alarms_enabled = false; }},
      {"channel_alarms_enabled", [](AudioQualityConfig& a) { a.channel_alarms_enabled = false; }},
      {"repeat_alarms_enabled", [](AudioQualityConfig& a) { a.repeat_alarms_enabled = true; }},
      {"loudness_low_lufs", [](AudioQualityConfig& a) { a.loudness_low_lufs = -35.5; }},
      {"loudness_high_lufs", [](AudioQualityConfig& a) { a.loudness_high_lufs = -15.0; }},
      {"true_peak_dbtp", [](AudioQualityConfig& a) { a.true_peak_dbtp = -2.0; }},
      {"imbalance_db", [](AudioQualityConfig& a) { a.imbalance_db = 3.0; }},
      {"phase_correlation", [](AudioQualityConfig& a) { a.phase_correlation = -0.5; }},
      {"raise_ms", [](AudioQualityConfig& a) { a.raise_ms = 5001; }},
      {"clear_ms", [](AudioQualityConfig& a) { a.clear_ms = 0; }},
      {"floor_dbfs", [](AudioQualityConfig& a) { a.floor_dbfs = -70.0; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    AudioQualityConfig aq;
    change(aq);
    EXPECT_FALSE(audio_quality_is_default(aq));
  }
  // Integral spellings of the defaults are the defaults.
  auto integral = read_aq(R"({"loudness_low_lufs":-35,"imbalance_db":6,"floor_dbfs":-60})");
  ASSERT_TRUE(integral) << integral.error();
  EXPECT_TRUE(audio_quality_is_default(*integral));
}

TEST(AudioQuality, RefusesMalformedMembers) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"standard":null})", "invalid type: null, expected string or map"},
      {R"({"standard":"BS1770"})",
       "unknown variant `BS1770`, expected one of `bs1770`, `ebu_r128_live`, `atsc_a85`"},
      {R"({"raise_ms":5000.5})", "invalid type: floating point `5000.5`, expected u64"},
      {R"({"raise_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"clear_ms":null})", "invalid type: null, expected u64"},
      {R"({"source_ids":null})", "invalid type: null, expected a sequence"},
      {R"({"source_ids":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"floor_dbfs":null})", "invalid type: null, expected f64"},
      {R"({"floor":-60})",
       "unknown field `floor`, expected one of `enabled`, `standard`, `source_ids`, "
       "`loops_enabled`, `alarms_enabled`, `loudness_alarms_enabled`, `peak_alarms_enabled`, "
       "`channel_alarms_enabled`, `repeat_alarms_enabled`, `loudness_low_lufs`, "
       "`loudness_high_lufs`, `true_peak_dbtp`, `imbalance_db`, `phase_correlation`, "
       "`raise_ms`, `clear_ms`, `floor_dbfs`"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
      {"null", "invalid type: null, expected struct AudioQualityConfig"},
      {R"([true,"bs1770",[],false,false,true,true,true,false,-35,-16,-1,6,-0.8,5000,2000,-60,1])",
       "invalid length 18, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto aq = read_aq(c.text);
    ASSERT_FALSE(aq);
    EXPECT_EQ(aq.error(), c.error);
  }
}

TEST(AudioQuality, PositionalFormAndObjectEnumForm) {
  auto aq = read_aq(R"([false,{"atsc_a85":null},["a","b"]])");
  ASSERT_TRUE(aq) << aq.error();
  EXPECT_FALSE(aq->enabled);
  EXPECT_EQ(aq->standard, AnalysisStandard::AtscA85);
  EXPECT_EQ(aq->source_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(aq->loops_enabled);
  EXPECT_EQ(aq->floor_dbfs, -60.0);
}

TEST(AudioQuality, ReadFromParsedValue) {
  auto aq = read_monitor_settings(nlohmann::json{{"source_ids", {"x"}}, {"raise_ms", 10}});
  ASSERT_TRUE(aq) << aq.error();
  EXPECT_EQ(aq->source_ids, std::vector<std::string>{"x"});
  EXPECT_EQ(aq->raise_ms, 10u);

  // Keys are visited in byte order: of two unknown keys the smaller is named.
  auto bad = read_monitor_settings(nlohmann::json{{"zz", 1}, {"aa", 1}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), ::testing::StartsWith("unknown field `aa`"));
}

TEST(AnalysisStandard, MatchesTheThreeNamesExactly) {
  EXPECT_EQ(match_analysis_standard("bs1770"), AnalysisStandard::Bs1770);
  EXPECT_EQ(match_analysis_standard("ebu_r128_live"), AnalysisStandard::EbuR128Live);
  EXPECT_EQ(match_analysis_standard("atsc_a85"), AnalysisStandard::AtscA85);
  auto bad = match_analysis_standard("ebu_r128");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "unknown variant `ebu_r128`, expected one of `bs1770`, `ebu_r128_live`, `atsc_a85`");
}

TEST(ThresholdGroups, ReadDefaultsAndWriteBack) {
  auto groups = read_groups(R"([{"source_id":"a","channels":[1,2],"thresholds":{}},)"
                            R"({"source_id":"b","channels":[],"thresholds":[false,-50]}])");
  ASSERT_TRUE(groups) << groups.error();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_TRUE((*groups)[1].channels.empty());  // for the validation to refuse
  EXPECT_FALSE((*groups)[1].thresholds.silence_enabled);
  EXPECT_EQ((*groups)[1].thresholds.silence_raise_dbfs, -50.0);
  EXPECT_EQ((*groups)[1].thresholds.silence_clear_dbfs, -57.0);

  std::string second = kDefaultDetectors;
  second.replace(second.find("true"), 4, "false");
  second.replace(second.find("-60.0"), 5, "-50.0");
  EXPECT_EQ(written([&](auto& w) { write_threshold_groups(w, *groups); }),
            std::string(R"([{"source_id":"a","channels":[1,2],"thresholds":)") + kDefaultDetectors +
                R"(},{"source_id":"b","channels":[],"thresholds":)" + second + "}]");
  EXPECT_EQ(written([](auto& w) { write_threshold_groups(w, {}); }), "[]");
}

TEST(ThresholdGroups, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected a sequence"},
      {R"([{"source_id":"a","channels":[1]}])", "missing field `thresholds`"},
      {R"([{"source_id":"a","channels":[-1],"thresholds":{}}])",
       "invalid value: integer `-1`, expected u64"},
      {R"([{"source_id":"a","channels":[1],"thresholds":{},"note":1}])",
       "unknown field `note`, expected one of `source_id`, `channels`, `thresholds`"},
      {R"([{"source_id":"a","channels":[1],"thresholds":{"silence_threshold":1}}])",
       "unknown field `silence_threshold`, expected one of `silence_enabled`, "
       "`silence_raise_dbfs`, `silence_clear_dbfs`, `silence_raise_ns`, `silence_clear_ns`, "
       "`near_full_scale_enabled`, `near_full_scale_dbfs`, `near_full_scale_raise_ns`, "
       "`near_full_scale_clear_ns`"},
      {R"([{"source_id":"a","channels":[1],"thresholds":{"silence_raise_ns":1.5}}])",
       "invalid type: floating point `1.5`, expected u64"},
      {R"([["a",[1]]])", "invalid length 2, expected struct ThresholdGroup with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto groups = read_groups(c.text);
    ASSERT_FALSE(groups);
    EXPECT_EQ(groups.error(), c.error);
  }
}

TEST(DetectorThresholds, DefaultRecordGoldenText) {
  EXPECT_EQ(written([](auto& w) { write_detector_thresholds(w, DetectorThresholds{}); }),
            kDefaultDetectors);
  auto node = common::parse_json_node("{}");
  ASSERT_TRUE(node);
  auto t = read_detector_thresholds(*node);
  ASSERT_TRUE(t);
  EXPECT_EQ(written([&](auto& w) { write_detector_thresholds(w, *t); }), kDefaultDetectors);
}

TEST(IndentedMembers, ThresholdsAlwaysAudioQualityOnlyWhenChanged) {
  const std::vector<ThresholdGroup> groups{{"a", {1}, DetectorThresholds{}}};
  auto file = [&](const AudioQualityConfig& aq) {
    return written(
        [&](common::JsonWriter& w) {
          w.begin_object();
          write_threshold_groups_indented(w, groups);
          write_audio_quality_indented(w, aq);
          w.end_object();
        },
        true);
  };
  EXPECT_EQ(file(AudioQualityConfig{}),
            "{\n"
            "  \"thresholds\": [\n"
            "    {\n"
            "      \"source_id\": \"a\",\n"
            "      \"channels\": [\n"
            "        1\n"
            "      ],\n"
            "      \"thresholds\": {\n"
            "        \"silence_enabled\": true,\n"
            "        \"silence_raise_dbfs\": -60.0,\n"
            "        \"silence_clear_dbfs\": -57.0,\n"
            "        \"silence_raise_ns\": 10000000000,\n"
            "        \"silence_clear_ns\": 2000000000,\n"
            "        \"near_full_scale_enabled\": true,\n"
            "        \"near_full_scale_dbfs\": -0.1,\n"
            "        \"near_full_scale_raise_ns\": 1000000000,\n"
            "        \"near_full_scale_clear_ns\": 2000000000\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");

  AudioQualityConfig changed;
  changed.source_ids = {"a"};
  std::string with_aq = file(changed);
  EXPECT_THAT(with_aq, ::testing::HasSubstr("  ],\n  \"audio_quality\": {\n    \"enabled\": true,\n"
                                            "    \"standard\": \"bs1770\",\n"
                                            "    \"source_ids\": [\n      \"a\"\n    ],\n"));
  EXPECT_THAT(with_aq, ::testing::EndsWith("    \"floor_dbfs\": -60.0\n  }\n}"));

  // The compact member places its own comma after a preceding member.
  EXPECT_EQ(written([&](common::JsonWriter& w) {
              w.begin_object();
              w.key("version").u64(1);
              write_audio_quality_member(w, AudioQualityConfig{});
              w.end_object();
            }),
            std::string(R"({"version":1,"audio_quality":)") + kDefaultAudioQuality + "}");
}

}  // namespace
}  // namespace config
