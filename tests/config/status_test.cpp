// The configuration status record, the capability reason writer and the alarm-control intent:
// reading both forms, the refusals by their reader texts, and the written bytes.
#include "config/status.hpp"

#include <gtest/gtest.h>

namespace config {
namespace {

std::string read_status(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return "parse: " + node.error();
  auto r = read_configuration_status_v2(*node);
  if (!r) return r.error().message;
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  write_configuration_status(w, *r);
  return out;
}

TEST(ConfigurationStatus, ReadingBothFormsAndWriting) {
  struct Case {
    std::string_view text;
    std::string expected;  // the record written back, or the refusal
  };
  const std::string all_null =
      R"({"desired_revision":null,"model_revision":null,"applied_revision":null,)"
      R"("revision_relation":"unknown","apply_failed":false})";
  const Case cases[] = {
      {all_null, all_null},
      {R"({"apply_failed":true,"revision_relation":{"aligned":null},"applied_revision":"7",)"
       R"("model_revision":"7","desired_revision":"7"})",
       R"({"desired_revision":"7","model_revision":"7","applied_revision":"7",)"
       R"("revision_relation":"aligned","apply_failed":true})"},
      {R"(["8",null,"x",{"pending":null},false])",
       R"({"desired_revision":"8","model_revision":null,"applied_revision":"x",)"
       R"("revision_relation":"pending","apply_failed":false})"},
      {R"({"desired_revision":null,"model_revision":null,"revision_relation":"unknown",)"
       R"("apply_failed":false})",
       "missing field `applied_revision`"},
      {R"({"desired_revision":null,"model_revision":null,"applied_revision":null,)"
       R"("revision_relation":"Aligned","apply_failed":false})",
       "unknown variant `Aligned`, expected one of `unknown`, `pending`, `aligned`"},
      {R"({"desired_revision":null,"model_revision":null,"applied_revision":null,)"
       R"("revision_relation":"unknown","apply_failed":false,"note":1})",
       "unknown field `note`, expected one of `desired_revision`, `model_revision`, "
       "`applied_revision`, `revision_relation`, `apply_failed`"},
      {R"({"desired_revision":null,"desired_revision":null,"model_revision":null,)"
       R"("applied_revision":null,"revision_relation":"unknown","apply_failed":false})",
       "duplicate field `desired_revision`"},
      {R"({"desired_revision":7,"model_revision":null,"applied_revision":null,)"
       R"("revision_relation":"unknown","apply_failed":false})",
       "invalid type: integer `7`, expected a string"},
      {R"({"desired_revision":null,"model_revision":null,"applied_revision":null,)"
       R"("revision_relation":"unknown","apply_failed":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"(["8",null,"x","pending"])",
       "invalid length 4, expected struct Configuration with 5 elements"},
      {R"(["8",null,"x","pending",false,true])",
       "invalid length 6, expected fewer elements in array"},
      {R"("aligned")", R"(invalid type: string "aligned", expected struct Configuration)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_status(c.text), c.expected) << c.text;
}

TEST(ConfigurationStatus, RelationFromName) {
  EXPECT_EQ(revision_relation_from_name("pending"), RevisionRelation::Pending);
  EXPECT_EQ(revision_relation_from_name("unknown"), RevisionRelation::Unknown);
  EXPECT_EQ(revision_relation_from_name("aligned "),
            std::unexpected(std::string(
                "unknown variant `aligned `, expected one of `unknown`, `pending`, `aligned`")));
  auto node = common::parse_json_node(R"({"aligned":1})");
  ASSERT_TRUE(node.has_value());
  EXPECT_FALSE(read_revision_relation(*node).has_value());
}

std::string capability_text(const Capability& capability) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  EXPECT_TRUE(write_capability(w, capability).has_value());
  return out;
}

TEST(CapabilityReason, TextsAndFallback) {
  EXPECT_EQ(capability_text({true, true, std::nullopt}),
            R"({"supported":true,"available":true,"unavailable_reason":null})");
  EXPECT_EQ(capability_text({true, false, UnavailableReason::SourceNotStarted}),
            R"({"supported":true,"available":false,"unavailable_reason":"source_not_started"})");
  EXPECT_EQ(capability_text({false, false, UnavailableReason::CommonRecorderNotIntegrated}),
            R"({"supported":false,"available":false,)"
            R"("unavailable_reason":"common_recorder_not_integrated"})");
  const std::pair<UnavailableReason, std::string_view> table[] = {
      {UnavailableReason::SourceNotRunning, "source_not_running"},
      {UnavailableReason::DecodeUnsupported, "decode_unsupported"},
      {UnavailableReason::FeatureDisabled, "feature_disabled"},
      {UnavailableReason::SignedTestOnly, "signed_test_only"},
      {UnavailableReason::OperationNotAdmitted, "operation_not_admitted"},
      {UnavailableReason::ProgrammeUnsupported, "programme_unsupported"},
      {UnavailableReason::RawOutputUnsupported, "raw_output_unsupported"},
      {UnavailableReason::WindowUnsupported, "window_unsupported"},
      {UnavailableReason::RecurrenceUnsupported, "recurrence_unsupported"},
      {UnavailableReason::RestartUnsupported, "restart_unsupported"},
      {UnavailableReason::RuntimeNotObserved, "runtime_not_observed"},
      // A cause added later without a text of its own.
      {static_cast<UnavailableReason>(13), "runtime_not_observed"},
      {static_cast<UnavailableReason>(255), "runtime_not_observed"},
  };
  for (const auto& [reason, text] : table) EXPECT_EQ(unavailable_reason_text(reason), text);
}

// A stand-in offer with the strict reader every record has.
struct Offer {
  std::string offer_id;
  bool operator==(const Offer&) const = default;
};

}  // namespace
}  // namespace config

template <>
struct common::RecordSchema<config::Offer> {
  static constexpr std::string_view name = "Offer";
  static constexpr auto fields =
      std::make_tuple(common::field<&config::Offer::offer_id>("offer_id"));
};

namespace config {
namespace {

std::string read_intent(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return "parse: " + node.error();
  auto r = read_alarm_control_intent<Offer>(*node);
  if (!r) return r.error().message;
  return r->controller_database_identity + "|" + r->intent_id + "|" + r->intent_digest + "|" +
         r->offer.offer_id;
}

TEST(AlarmControlIntent, ReadingAndRefusals) {
  const std::string fields_list =
      "one of `controller_database_identity`, `intent_id`, `intent_digest`, `offer`";
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"controller_database_identity":"db","intent_id":"i","intent_digest":"d",)"
       R"("offer":{"offer_id":"o"}})",
       "db|i|d|o"},
      {R"(["db","i","d",{"offer_id":"o"}])", "db|i|d|o"},
      {R"({"controller_database_identity":"db","intent_id":"i","offer":{"offer_id":"o"}})",
       "missing field `intent_digest`"},
      {R"({"controller_database_identity":"db","intent_id":"i","intent_digest":"d",)"
       R"("offer":{"offer_id":"o"},"extra":1})",
       "unknown field `extra`, expected " + fields_list},
      // The offer's own refusal is the refusal of the whole intent.
      {R"({"controller_database_identity":"db","intent_id":"i","intent_digest":"d",)"
       R"("offer":{"offer_id":"o","more":1}})",
       "unknown field `more`, expected `offer_id`"},
      {R"(["db","i","d"])", "invalid length 3, expected struct Intent with 4 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_intent(c.text), c.expected) << c.text;
}

TEST(AlarmControlIntent, OperationBodyAndMemberNames) {
  auto body = common::read_json_text<OperationIntent<Offer>>(
      R"({"intent":["db","i","d",{"offer_id":"o"}]})");
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->intent.offer.offer_id, "o");
  auto extra = common::read_json_text<OperationIntent<Offer>>(
      R"({"intent":["db","i","d",{"offer_id":"o"}],"kind":"execute"})");
  ASSERT_FALSE(extra.has_value());
  EXPECT_TRUE(extra.error().starts_with("unknown field `kind`, expected `intent`"));
  EXPECT_FALSE(common::read_json_text<OperationIntent<Offer>>("{}").has_value());

  EXPECT_EQ(intent_field_from_name("intent_digest"), 2u);
  EXPECT_EQ(intent_field_from_name("offer"), 3u);
  EXPECT_EQ(intent_field_from_name("Offer"),
            std::unexpected(std::string("unknown field `Offer`, expected one of "
                                        "`controller_database_identity`, `intent_id`, "
                                        "`intent_digest`, `offer`")));
  EXPECT_EQ(operation_intent_field_from_name("intent"), 0u);
  EXPECT_EQ(operation_intent_field_from_name("intents"),
            std::unexpected(std::string("unknown field `intents`, expected `intent`")));
}

}  // namespace
}  // namespace config

namespace {

TEST(ConfigurationStatusValue, MembersInByteOrderWithTheTextFormsValues) {
  const config::Configuration none;
  EXPECT_EQ(common::dump_json_value(config::configuration_status_value(none)),
            R"({"applied_revision":null,"apply_failed":false,"desired_revision":null,)"
            R"("model_revision":null,"revision_relation":"unknown"})");
  const config::Configuration pending{"4", "x-not-decimal", std::nullopt,
                                      config::RevisionRelation::Pending, true};
  EXPECT_EQ(common::dump_json_value(config::configuration_status_value(pending)),
            R"({"applied_revision":null,"apply_failed":true,"desired_revision":"4",)"
            R"("model_revision":"x-not-decimal","revision_relation":"pending"})");
  config::Configuration aligned{"5", "5", "5", config::RevisionRelation::Aligned, false};
  EXPECT_EQ(config::configuration_status_value(aligned)["revision_relation"], "aligned");
  // The text form of the same record carries the same members and values.
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  config::write_configuration_status(w, pending);
  EXPECT_EQ(common::parse_json_value(text).value(), config::configuration_status_value(pending));
}

}  // namespace
