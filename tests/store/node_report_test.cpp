// The node report records under their strict contract: every key required (null for a value the
// node does not have), no other key, words exact, both forms, and the compact writer.
#include "store/node_report.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace store {
namespace {

using test_support::compact;
using test_support::read_value_text;
using test_support::value_text_error;

constexpr const char* kAlarmText =
    R"({"source_ref":"s","alarm_ref":"a","kind":"silence","state":"active","active":true,)"
    R"("acknowledged":false,"muted":false,"observation_valid_at_sample":true,"channel":3,)"
    R"("programme_ref":null})";
constexpr const char* kNativeText =
    R"({"kind":"native_rtp","source_ref":"s","enabled":true,"state":"receiving",)"
    R"("telemetry_age_ms":12,"packet_age_ms":null,"pcm_age_ms":0,"packet_valid_at_sample":false,)"
    R"("pcm_valid_at_sample":true,"quality":"current","payload_length":"consistent",)"
    R"("timestamp_step":"unsupported","declared_clock":"conflicting",)"
    R"("clock_source_current_at_sample":true})";
constexpr const char* kSoftwareText =
    R"({"kind":"software_audio","source_ref":"w","observation_valid_at_sample":false,)"
    R"("observation_age_ms":null,"context_ref":null})";

std::string without(const char* text, std::string_view key) {
  nlohmann::json object = nlohmann::json::parse(text);
  object.erase(std::string(key));
  return object.dump();
}

std::string with(const char* text, std::string_view key, std::string_view value) {
  nlohmann::json object = nlohmann::json::parse(text);
  object[std::string(key)] = nlohmann::json::parse(value);
  return object.dump();
}

TEST(NodeReportPtp, FormsNullsAndMissingKeys) {
  auto ptp = read_ptp(
      nlohmann::json::parse(R"({"status":"locked","age_ms":null,"measurement_age_ms":12})"));
  ASSERT_TRUE(ptp) << ptp.error();
  EXPECT_EQ(*ptp, (Ptp{PtpStatus::Locked, std::nullopt, 12}));
  EXPECT_EQ(compact(*ptp), R"({"status":"locked","age_ms":null,"measurement_age_ms":12})");
  auto positional = read_value_text<Ptp>(R"(["locked",5,null])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (Ptp{PtpStatus::Locked, 5, std::nullopt}));

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"status":"locked","age_ms":null})", "missing field `measurement_age_ms`"},
      {R"({"status":"synced","age_ms":null,"measurement_age_ms":null})",
       "unknown variant `synced`, expected one of `unknown`, `disabled`, `unavailable`, "
       "`locking`, `locked`, `degraded`, `stale`"},
      {R"({"status":1,"age_ms":null,"measurement_age_ms":null})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"status":"locked","age_ms":-1,"measurement_age_ms":null})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["locked",5])", "invalid length 2, expected struct Ptp with 3 elements"},
      {R"(["locked",5,null,1])", "invalid length 4, expected fewer elements in array"},
      {R"("locked")", R"(invalid type: string "locked", expected struct Ptp)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Ptp>(c.text), c.error);
  }
}

TEST(NodeReportStorage, ReadsWritesAndRefusesAnExtraKey) {
  constexpr const char* kStorageText =
      R"({"active":true,"observation_state":"healthy","condition":"capacity_warning",)"
      R"("observation_valid_at_sample":true,"root_cause_confirmed":false})";
  auto storage = read_storage(nlohmann::json::parse(kStorageText));
  ASSERT_TRUE(storage) << storage.error();
  EXPECT_EQ(storage->condition, StorageCondition::CapacityWarning);
  EXPECT_EQ(compact(*storage), kStorageText);
  EXPECT_EQ(value_text_error<Storage>(with(kStorageText, "note", "1")),
            "unknown field `note`, expected one of `active`, `observation_state`, `condition`, "
            "`observation_valid_at_sample`, `root_cause_confirmed`");
  EXPECT_EQ(value_text_error<Storage>(R"([true,"healthy"])"),
            "invalid length 2, expected struct Storage with 5 elements");
  EXPECT_EQ(value_text_error<Storage>(with(kStorageText, "observation_state", R"({"fault":1})")),
            "invalid type: integer `1`, expected unit");
  auto word_object =
      read_value_text<Storage>(with(kStorageText, "observation_state", R"({"fault":null})"));
  ASSERT_TRUE(word_object);
  EXPECT_EQ(word_object->observation_state, StorageObservationState::Fault);
}

TEST(NodeReportAlarm, ReadsWritesAndRefuses) {
  auto alarm = read_alarm(nlohmann::json::parse(kAlarmText));
  ASSERT_TRUE(alarm) << alarm.error();
  EXPECT_EQ(alarm->kind, AlarmKind::Silence);
  EXPECT_EQ(alarm->channel, 3);
  EXPECT_EQ(alarm->programme_ref, std::nullopt);
  EXPECT_EQ(compact(*alarm), kAlarmText);
  EXPECT_EQ(value_text_error<Alarm>(with(kAlarmText, "channel", "null")), "(read)");
  EXPECT_EQ(value_text_error<Alarm>(with(kAlarmText, "channel", "65535")), "(read)");

  nlohmann::json neither = nlohmann::json::parse(kAlarmText);
  neither.erase("kind");
  neither.erase("channel");
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {with(kAlarmText, "channel", "65536"), "invalid value: integer `65536`, expected u16"},
      {with(kAlarmText, "channel", "-1"), "invalid value: integer `-1`, expected u16"},
      {with(kAlarmText, "kind", R"("Silence")"),
       "unknown variant `Silence`, expected one of `unknown`, `stream_loss`, `leg_a_loss`, "
       "`leg_b_loss`, `silence`, `near_full_scale`, `loudness_high`, `loudness_low`, "
       "`true_peak`, `channel_imbalance`, `phase_inversion`, `repeated_audio`, "
       "`missing_channel`"},
      {with(kAlarmText, "state", R"("raised")"),
       "unknown variant `raised`, expected one of `unknown`, `inactive`, `pending_raise`, "
       "`active`, `pending_clear`, `disabled`"},
      {neither.dump(), "missing field `kind`"},
      {without(kAlarmText, "programme_ref"), "missing field `programme_ref`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Alarm>(c.text), c.error);
  }
}

TEST(NodeReportSource, BothVariantsAnyTagPosition) {
  auto native = read_source(nlohmann::json::parse(kNativeText));
  ASSERT_TRUE(native) << native.error();
  const auto& rtp = std::get<Source::NativeRtp>(native->variant);
  EXPECT_EQ(rtp.state, NativeState::Receiving);
  EXPECT_EQ(rtp.packet_age_ms, std::nullopt);
  EXPECT_EQ(rtp.pcm_age_ms, 0u);
  EXPECT_EQ(rtp.declared_clock, DeclaredClockCheck::Conflicting);
  EXPECT_EQ(compact(*native), kNativeText);

  // The value tree puts "kind" among the other keys in byte order; the text may put it last.
  std::string kind_last = without(kSoftwareText, "kind");
  kind_last.insert(kind_last.size() - 1, R"(,"kind":"software_audio")");
  auto node = common::parse_json_node(kind_last);
  ASSERT_TRUE(node);
  auto software = common::read_json_node<Source>(*node);
  ASSERT_TRUE(software) << software.error().message;
  EXPECT_EQ(*software, (Source{SoftwareAudioSource{"w", false, std::nullopt, std::nullopt}}));
  EXPECT_EQ(compact(*software), kSoftwareText);

  auto positional = read_value_text<Source>(R"(["software_audio","w",true,5,"ctx"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, (Source{SoftwareAudioSource{"w", true, 5, "ctx"}}));

  auto list = read_sources(
      nlohmann::json::parse(std::string("[") + kNativeText + "," + kSoftwareText + "]"));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].variant.index(), 1u);
}

TEST(NodeReportSource, Refusals) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {without(kNativeText, "kind"), "missing field `kind`"},
      {with(kNativeText, "kind", R"("rtp")"),
       "unknown variant `rtp`, expected `native_rtp` or `software_audio`"},
      {without(kNativeText, "telemetry_age_ms"), "missing field `telemetry_age_ms`"},
      {with(kNativeText, "quality", R"("good")"),
       "unknown variant `good`, expected one of `unknown`, `current`, `disabled`, "
       "`not_selected`, `awaiting_valid_pcm`, `stale_or_invalidated`, "
       "`missed_or_invalidated_analysis`, `pcm_unavailable`"},
      {with(kSoftwareText, "enabled", "true"),
       "unknown field `enabled`, expected one of `source_ref`, `observation_valid_at_sample`, "
       "`observation_age_ms`, `context_ref`"},
      {"[]", "missing field `kind`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Source>(c.text), c.error);
  }
  auto alarms = read_alarms(nlohmann::json::parse(std::string("[") + kAlarmText + ",{}]"));
  ASSERT_FALSE(alarms);
  EXPECT_EQ(alarms.error(), "missing field `source_ref`");
}

constexpr const char* kTotalsText =
    R"({"native_sources":1,"software_sources":2,"native_enabled":3,"native_pcm_eligible":4,)"
    R"("native_lost":5,"native_degraded":6,"no_current_packet_observation":7,)"
    R"("no_current_pcm_observation":8,"software_unobserved":9,"active_alarms":10,)"
    R"("unacknowledged_active_alarms":11,"unobserved_active_alarms":4294967295})";

TEST(NodeReportTotals, FormsBoundsAndBytes) {
  auto totals = read_monitoring_totals(nlohmann::json::parse(kTotalsText));
  ASSERT_TRUE(totals) << totals.error();
  EXPECT_EQ((*totals)->unobserved_active_alarms, 4294967295u);
  EXPECT_EQ(compact(**totals), kTotalsText);
  auto positional =
      read_monitoring_totals(nlohmann::json::parse("[1,2,3,4,5,6,7,8,9,10,11,4294967295]"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, *totals);
  auto none = read_monitoring_totals(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto with = [](const char* value) {
    nlohmann::json object = nlohmann::json::parse(kTotalsText);
    object["native_lost"] = nlohmann::json::parse(value);
    return object.dump();
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {with("-1"), "invalid value: integer `-1`, expected u32"},
      {with("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("1.0"), "invalid type: floating point `1.0`, expected u32"},
      {with("0"), "(read)"},
      {"[1,2,3,4,5,6,7,8,9,10,11]", "invalid length 11, expected struct Totals with 12 elements"},
      {R"({"native_sources":1})", "missing field `software_sources`"},
      {R"(true)", "invalid type: boolean `true`, expected struct Totals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Totals>(c.text), c.error);
  }
}

TEST(NodeReportNodeConfig, PositiveCounterRevision) {
  auto config = read_node_config(nlohmann::json::parse(R"({"revision":"7","digest":"d"})"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, (NodeConfig{7, "d"}));
  EXPECT_EQ(compact(*config), R"({"revision":"7","digest":"d"})");
  auto positional = read_node_config(nlohmann::json::parse(R"(["9223372036854775807","d"])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->revision, 9223372036854775807u);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"revision":"07","digest":"d"})", "invalid positive canonical counter"},
      {R"({"revision":"0","digest":"d"})", "invalid positive canonical counter"},
      {R"({"revision":"+7","digest":"d"})", "invalid positive canonical counter"},
      {R"({"revision":"","digest":"d"})", "invalid positive canonical counter"},
      {R"({"revision":"9223372036854775808","digest":"d"})", "counter out of range"},
      {R"({"revision":7,"digest":"d"})", "invalid type: integer `7`, expected a string"},
      {R"({"revision":"7","digest":"d","at":1})",
       "unknown field `at`, expected `revision` or `digest`"},
      {"null", "invalid type: null, expected struct NodeConfig"},
      {R"(["7"])", "invalid length 1, expected struct NodeConfig with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_node_config(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(NodeReportConfigurationStatus, OneRecordForEveryReader) {
  const char* text = R"({"desired_revision":null,"model_revision":null,"applied_revision":null,)"
                     R"("revision_relation":"unknown","apply_failed":false})";
  auto status = read_configuration_status(nlohmann::json::parse(text));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, common::Configuration{});
  EXPECT_EQ(compact(*status), text);
  // The record the consistency check of common takes is the same one.
  EXPECT_TRUE(common::is_consistent_revision_relation(*status));
  auto positional =
      read_configuration_status(nlohmann::json::parse(R"(["7","7","7","aligned",false])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->revision_relation, common::RevisionRelation::Aligned);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"model_revision":null,"applied_revision":null,"revision_relation":"unknown",)"
       R"("apply_failed":false})",
       "missing field `desired_revision`"},
      {R"(["7","7","7","Aligned",false])",
       "unknown variant `Aligned`, expected one of `unknown`, `pending`, `aligned`"},
      {R"(["7","7","7","aligned",false,1])", "invalid length 6, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_configuration_status(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace store
