// The recorder settings' nested records: programme selections, the tagged retention age and the
// recording quota record with its checked, sorted per-source list.
#include "store/recorder_settings.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace store {
namespace {

using recording_quota::SourcePolicy;
using test_support::compact;
using test_support::read_value_text;
using test_support::value_text_error;

constexpr const char* kInvalidQuotaIds =
    "recording quotas require unique exact source IDs (1\u201364 ASCII letters, digits, "
    "underscore or hyphen)";

TEST(RecorderSettingsSelection, FormsAndRefusals) {
  auto list = read_recording_selections(nlohmann::json::parse(
      R"([{"source_id":"a","programme_id":"b"},["a","b"],{"programme_id":"","source_id":""}])"));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (RecordingSelection{"a", "b"}));
  EXPECT_EQ((*list)[1], (RecordingSelection{"a", "b"}));
  EXPECT_EQ((*list)[2], (RecordingSelection{"", ""}));
  auto empty = read_recording_selections(nlohmann::json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(value_text_error<RecordingSelection>(R"({"source_id":"a"})"),
            "missing field `programme_id`");
  EXPECT_EQ(
      value_text_error<RecordingSelection>(R"({"source_id":"a","programme_id":"b","label":"x"})"),
      "unknown field `label`, expected `source_id` or `programme_id`");
  EXPECT_EQ(value_text_error<RecordingSelection>(R"(["a"])"),
            "invalid length 1, expected struct RecordingSelection with 2 elements");
  auto not_list = read_recording_selections(nlohmann::json::parse(R"({"source_id":"a"})"));
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(compact(RecordingSelection{"a", "b"}), R"({"source_id":"a","programme_id":"b"})");
}

TEST(RecorderSettingsStrictAge, VariantsInBothForms) {
  struct Case {
    const char* text;
    StrictAge expected;
    const char* written;
  };
  const Case cases[] = {
      {R"({"mode":"inherit"})", {StrictAge::Inherit{}}, R"({"mode":"inherit"})"},
      {R"({"mode":"disabled"})", {StrictAge::Disabled{}}, R"({"mode":"disabled"})"},
      {R"({"hours":168,"mode":"hours"})",
       {StrictAge::Hours{168}},
       R"({"mode":"hours","hours":168})"},
      {R"(["inherit"])", {StrictAge::Inherit{}}, R"({"mode":"inherit"})"},
      {R"(["hours",4294967295])",
       {StrictAge::Hours{4294967295u}},
       R"({"mode":"hours","hours":4294967295})"},
      {R"(["hours",0])", {StrictAge::Hours{0}}, R"({"mode":"hours","hours":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto age = read_strict_age(nlohmann::json::parse(c.text));
    ASSERT_TRUE(age) << age.error();
    EXPECT_EQ(*age, c.expected);
    EXPECT_EQ(compact(*age), c.written);
  }
}

TEST(RecorderSettingsStrictAge, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"mode":"disabled","hours":5})", "unknown field `hours`, there are no fields"},
      {R"({"mode":"inherit","note":null})", "unknown field `note`, there are no fields"},
      {R"(["disabled",5])", "invalid length 1, expected fewer elements in array"},
      {R"({"mode":"hours"})", "missing field `hours`"},
      {R"(["hours"])", "invalid length 0, expected struct variant StrictAge::Hours with 1 element"},
      {R"({"mode":"hours","hours":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"mode":"hours","hours":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"mode":"hours","hours":24,"days":1})", "unknown field `days`, expected `hours`"},
      {R"({"hours":168})", "missing field `mode`"},
      {R"({"mode":"days","hours":7})",
       "unknown variant `days`, expected one of `inherit`, `disabled`, `hours`"},
      {R"({"mode":"Hours","hours":7})",
       "unknown variant `Hours`, expected one of `inherit`, `disabled`, `hours`"},
      {R"("inherit")",
       R"(invalid type: string "inherit", expected internally tagged enum StrictAge)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<StrictAge>(c.text), c.error);
  }
}

TEST(RecorderSettingsStrictAge, HoursBodyAlone) {
  auto body = common::parse_json_node(R"({"hours":24})");
  ASSERT_TRUE(body);
  auto hours = read_strict_age_hours(*body);
  ASSERT_TRUE(hours);
  EXPECT_EQ(hours->hours, 24u);
  auto extra = common::parse_json_node(R"({"hours":24,"mode":"hours"})");
  ASSERT_TRUE(extra);
  auto refused = read_strict_age_hours(*extra);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unknown field `mode`, expected `hours`");
}

TEST(RecorderSettingsQuota, EmptyZeroAndNullLimits) {
  auto empty = read_recording_quota_policy(nlohmann::json::object());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, RecordingQuotaPolicy{});
  auto empty_array = read_recording_quota_policy(nlohmann::json::array());
  ASSERT_TRUE(empty_array);
  EXPECT_EQ(*empty_array, RecordingQuotaPolicy{});

  auto zero = read_value_text<RecordingQuotaPolicy>(R"({"global_limit_mib":0})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->global_limit_mib, 0u);
  auto null = read_value_text<RecordingQuotaPolicy>(R"({"global_limit_mib":null,"sources":[]})");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->global_limit_mib, std::nullopt);
  auto positional = read_value_text<RecordingQuotaPolicy>(R"([4294967295,[["a",0]]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->global_limit_mib, 4294967295u);
  ASSERT_EQ(positional->sources.size(), 1u);
  EXPECT_EQ(positional->sources[0], (SourcePolicy{"a", 0}));
}

TEST(RecorderSettingsQuota, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"global_limit_mib":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"global_limit_mib":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"global_limit_mib":"5"})", R"(invalid type: string "5", expected u32)"},
      {R"({"version":1})", "unknown field `version`, expected `global_limit_mib` or `sources`"},
      {R"([null,[],3])", "invalid length 3, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct RecordingQuotaPolicy"},
      {R"({"sources":{"a":1}})", "invalid type: map, expected a sequence"},
      {R"({"sources":[{"source_id":"a","limit":5}]})",
       "unknown field `limit`, expected `source_id` or `limit_mib`"},
      {R"({"sources":[[]]})", "invalid length 0, expected struct SourcePolicy with 2 elements"},
      {R"({"sources":[5]})", "invalid type: integer `5`, expected struct SourcePolicy"},
      {R"({"sources":[{"source_id":"a"},{"source_id":"a"}]})", kInvalidQuotaIds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<RecordingQuotaPolicy>(c.text), c.error);
  }
}

TEST(RecorderSettingsQuota, SourcesAreCheckedThenSortedByBytes) {
  auto sorted = read_quota_source_policies(nlohmann::json::parse(
      R"([{"source_id":"b","limit_mib":1},{"source_id":"a"},["ab",null],{"source_id":"B","limit_mib":0}])"));
  ASSERT_TRUE(sorted) << sorted.error();
  ASSERT_EQ(sorted->size(), 4u);
  EXPECT_EQ((*sorted)[0], (SourcePolicy{"B", 0}));
  EXPECT_EQ((*sorted)[1], (SourcePolicy{"a", std::nullopt}));
  EXPECT_EQ((*sorted)[2], (SourcePolicy{"ab", std::nullopt}));
  EXPECT_EQ((*sorted)[3], (SourcePolicy{"b", 1}));

  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 512; ++i) many.push_back({{"source_id", fmt::format("s{}", i)}});
  EXPECT_TRUE(read_quota_source_policies(many));
  many.push_back({{"source_id", "s512"}});
  auto too_many = read_quota_source_policies(many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "at most 512 recording quota sources are supported");

  RecordingQuotaPolicy policy{5, *sorted};
  EXPECT_EQ(compact(policy),
            R"({"global_limit_mib":5,"sources":[{"source_id":"B","limit_mib":0},)"
            R"({"source_id":"a","limit_mib":null},{"source_id":"ab","limit_mib":null},)"
            R"({"source_id":"b","limit_mib":1}]})");
  auto back = read_recording_quota_policy(nlohmann::json::parse(compact(policy)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, policy);
}

constexpr const char* kRetentionHoursMessage = "source retention hours must be 1\u20138760";
constexpr const char* kMediaTargetMessage =
    "completed media target must be null or 1\u20134294967295 MiB";

TEST(RecorderSettingsStoragePolicies, DefaultsAndBothForms) {
  const Policy inherit{"a", StrictAge{StrictAge::Inherit{}}, std::nullopt};
  for (const char* text : {R"([{"source_id":"a"}])", R"([["a"]])",
                           R"([{"source_id":"a","age":{"mode":"inherit"},)"
                           R"("completed_media_target_mib":null}])"}) {
    SCOPED_TRACE(text);
    auto list = read_source_storage_policies(nlohmann::json::parse(text));
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], inherit);
  }
  auto empty = read_source_storage_policies(nlohmann::json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto full =
      read_source_storage_policies(nlohmann::json::parse(R"([["b",["hours",24],4294967295]])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*full)[0], (Policy{"b", StrictAge{StrictAge::Hours{24}}, 4294967295u}));
  // Every key is written, the age with its tag first.
  EXPECT_EQ(compact((*full)[0]), R"({"source_id":"b","age":{"mode":"hours","hours":24},)"
                                 R"("completed_media_target_mib":4294967295})");
  EXPECT_EQ(compact(inherit),
            R"({"source_id":"a","age":{"mode":"inherit"},"completed_media_target_mib":null})");
}

TEST(RecorderSettingsStoragePolicies, CheckedThenSortedByBytes) {
  auto sorted = read_source_storage_policies(nlohmann::json::parse(
      R"([{"source_id":"b"},{"source_id":"a"},{"source_id":"ab"},{"source_id":"B"}])"));
  ASSERT_TRUE(sorted) << sorted.error();
  ASSERT_EQ(sorted->size(), 4u);
  EXPECT_EQ((*sorted)[0].source_id, "B");
  EXPECT_EQ((*sorted)[1].source_id, "a");
  EXPECT_EQ((*sorted)[2].source_id, "ab");
  EXPECT_EQ((*sorted)[3].source_id, "b");

  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"([{"source_id":"a","age":{"mode":"hours","hours":0}}])", kRetentionHoursMessage},
      {R"([{"source_id":"a","age":{"mode":"hours","hours":8761}}])", kRetentionHoursMessage},
      {R"([{"source_id":"a","age":{"mode":"hours","hours":1}}])", "(read)"},
      {R"([{"source_id":"a","age":{"mode":"hours","hours":8760}}])", "(read)"},
      {R"([{"source_id":"a","completed_media_target_mib":0}])", kMediaTargetMessage},
      {R"([{"source_id":"a","completed_media_target_mib":1}])", "(read)"},
      {R"([{"source_id":"a","completed_media_target_mib":4294967296}])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([{"source_id":"a","age":{"hours":5}}])", "missing field `mode`"},
      {R"([{"source_id":"a","age":{"mode":"disabled","hours":5}}])",
       "unknown field `hours`, there are no fields"},
      {R"([{"source_id":"a","target":5}])",
       "unknown field `target`, expected one of `source_id`, `age`, `completed_media_target_mib`"},
      {R"([{"age":{"mode":"inherit"}}])", "missing field `source_id`"},
      {"[[]]", "invalid length 0, expected struct Policy with 3 elements"},
      {R"([["a",["inherit"],null,1]])", "invalid length 4, expected fewer elements in array"},
      {"[5]", "invalid type: integer `5`, expected struct Policy"},
      {R"({"source_id":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_source_storage_policies(nlohmann::json::parse(c.text));
    EXPECT_EQ(read ? std::string("(read)") : read.error(), c.expected);
  }
}

TEST(RecorderSettingsRecurrence, NullEmptyAndRefusals) {
  auto none = read_recurrence_config(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto empty_rules =
      read_recurrence_config(nlohmann::json::parse(R"({"timezone":"UTC","rules":[]})"));
  ASSERT_TRUE(empty_rules) << empty_rules.error();
  EXPECT_EQ((*empty_rules)->timezone, "UTC");
  EXPECT_TRUE((*empty_rules)->rules.empty());
  // The rules are held for the recorder's own reader, each an object or an array.
  auto held = read_recurrence_config(
      nlohmann::json::parse(R"(["Europe/Berlin",[{"days":["mon"]},[1,2,3,4,5,6]]])"));
  ASSERT_TRUE(held) << held.error();
  ASSERT_EQ((*held)->rules.size(), 2u);
  EXPECT_TRUE((*held)->rules[1].value.is_array());
  EXPECT_EQ(compact(**held),
            R"({"timezone":"Europe/Berlin","rules":[{"days":["mon"]},[1,2,3,4,5,6]]})");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field `timezone`"},
      {R"({"timezone":"UTC"})", "missing field `rules`"},
      {R"({"timezone":"UTC","rules":[],"note":""})",
       "unknown field `note`, expected `timezone` or `rules`"},
      {R"(["UTC"])", "invalid length 1, expected struct Config with 2 elements"},
      {R"(["UTC",[],1])", "invalid length 3, expected fewer elements in array"},
      {R"({"timezone":"UTC","rules":{}})", "invalid type: map, expected a sequence"},
      {R"({"timezone":"UTC","rules":["daily"]})",
       R"(invalid type: string "daily", expected struct Rule)"},
      {"true", "invalid type: boolean `true`, expected struct Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_recurrence_config(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(RecorderSettingsWindows, OrderKeptAndNotCheckedHere) {
  auto windows = read_recording_windows(nlohmann::json::parse(
      R"([{"id":"w1","start_unix_ms":2000,"end_unix_ms":1000},["w0",1000,2000]])"));
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0], (RecordingWindow{"w1", 2000, 1000}));
  EXPECT_EQ((*windows)[1], (RecordingWindow{"w0", 1000, 2000}));
  EXPECT_EQ(compact((*windows)[1]), R"({"id":"w0","start_unix_ms":1000,"end_unix_ms":2000})");
  auto empty = read_recording_windows(nlohmann::json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"id":"w","start_unix_ms":-1,"end_unix_ms":1}])",
       "invalid value: integer `-1`, expected u64"},
      {R"([{"id":"w","start_unix_ms":1.5,"end_unix_ms":1}])",
       "invalid type: floating point `1.5`, expected u64"},
      {R"([{"id":"w","end_unix_ms":1}])", "missing field `start_unix_ms`"},
      {R"([{"id":"w","start_unix_ms":1,"end_unix_ms":2,"label":""}])",
       "unknown field `label`, expected one of `id`, `start_unix_ms`, `end_unix_ms`"},
      {R"([["w",1]])", "invalid length 2, expected struct Window with 3 elements"},
      {R"([null])", "invalid type: null, expected struct Window"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_recording_windows(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace store
