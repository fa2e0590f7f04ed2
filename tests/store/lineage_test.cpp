// A segment's source lineage: the evidence with its spans and unknown tail, in both forms, refused
// with the reading rules' exact texts, written byte for byte; and the frame coordinate table.
#include "store/lineage.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace store {
namespace {

using test_support::compact;
using test_support::read_value_text;
using test_support::value_text_error;

constexpr const char* kDefinitionText =
    R"({"source_id":"s","engine_run":"r","pcm_epoch":"7","first_delivery_sample":"0",)"
    R"("output":"pcm","format":"L24","channels":2,"sample_rate":48000})";
constexpr const char* kUnknownSpanText =
    R"({"file_frame_start":"0","frames":"480","delivery_sample_start":"96000",)"
    R"("source":{"state":"unknown","reason":"timing_unavailable"}})";
constexpr const char* kTailText =
    R"({"first_file_frame":"480","frames":"20","reason":"span_budget"})";

// The evidence in declaration order, as the writer gives it.
std::string evidence_text() {
  return std::string(R"({"schema_version":1,"output_definition":)") + kDefinitionText +
         R"(,"total_frames":"500","spans":[)" + kUnknownSpanText + R"(],"unknown_tail":)" +
         kTailText +
         R"(,"sender_incarnation_known":true,"global_rtp_era_known":false,)"
         R"("absolute_time_mapping":false})";
}

std::string evidence_with(std::string_view key, std::string_view value) {
  nlohmann::json object = nlohmann::json::parse(evidence_text());
  if (value.empty())
    object.erase(std::string(key));
  else
    object[std::string(key)] = nlohmann::json::parse(value);
  return object.dump();
}

// The values of an object text in the order written: its positional form.
nlohmann::json positional_of(const std::string& text) {
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(text);
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [key, value] : object.items())
    array.push_back(nlohmann::json::parse(value.dump()));
  return array;
}

Evidence expected_evidence() {
  Evidence e;
  e.schema_version = 1;
  e.output_definition = {"s", "r", 7, 0, OutputKind::Pcm, PcmSampleFormat::L24, 2, 48000};
  e.total_frames = 500;
  e.spans = {Span{0, 480, 96000,
                  SourceKnowledge{SourceKnowledgeUnknown{AppendRefusal::TimingUnavailable}}}};
  e.unknown_tail = UnknownTail{480, 20, AppendRefusal::SpanBudget};
  e.sender_incarnation_known = true;
  return e;
}

TEST(LineageEvidence, ObjectAndArrayFormsWriteByteForByte) {
  const Evidence expected = expected_evidence();
  auto read = read_evidence(nlohmann::json::parse(evidence_text()));
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, expected);
  EXPECT_EQ(compact(expected), evidence_text());

  auto from_array = read_evidence(positional_of(evidence_text()));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(**from_array, expected);

  auto none = read_evidence(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(LineageEvidence, TailLeftOutOrNullIsNoTail) {
  for (const std::string& text :
       {evidence_with("unknown_tail", ""), evidence_with("unknown_tail", "null")}) {
    SCOPED_TRACE(text);
    auto read = read_value_text<Evidence>(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->unknown_tail, std::nullopt);
  }
  Evidence without = expected_evidence();
  without.unknown_tail.reset();
  // A writer never leaves the key out.
  EXPECT_NE(compact(without).find(R"("unknown_tail":null)"), std::string::npos);
  auto empty_spans = read_value_text<Evidence>(evidence_with("spans", "[]"));
  ASSERT_TRUE(empty_spans) << empty_spans.error();
  EXPECT_TRUE(empty_spans->spans.empty());
  EXPECT_EQ(read_value_text<Evidence>(evidence_with("schema_version", "0"))->schema_version, 0);
}

TEST(LineageEvidence, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  nlohmann::json seven = nlohmann::json::array();
  for (int i = 0; i < 7; ++i) seven.push_back(0);
  nlohmann::json nine = positional_of(evidence_text());
  nine.push_back(nullptr);
  const Case cases[] = {
      {evidence_with("schema_version", "256"), "invalid value: integer `256`, expected u8"},
      {evidence_with("schema_version", "-1"), "invalid value: integer `-1`, expected u8"},
      {evidence_with("schema_version", "1.0"), "invalid type: floating point `1.0`, expected u8"},
      {evidence_with("sender_incarnation_known", "1"),
       "invalid type: integer `1`, expected a boolean"},
      {evidence_with("spans", "null"), "invalid type: null, expected a sequence"},
      {evidence_with("spans", "[null]"), "invalid type: null, expected struct Span"},
      {evidence_with("total_frames", "500"), "invalid type: integer `500`, expected a string"},
      {evidence_with("total_frames", R"("0500")"), "noncanonical frame coordinate"},
      {evidence_with("output_definition", "null"),
       "invalid type: null, expected struct OutputDefinition"},
      {evidence_with("output_definition", "{}"), "missing field `source_id`"},
      {evidence_with("global_rtp_era_known", ""), "missing field `global_rtp_era_known`"},
      {evidence_with("note", "1"),
       "unknown field `note`, expected one of `schema_version`, `output_definition`, "
       "`total_frames`, `spans`, `unknown_tail`, `sender_incarnation_known`, "
       "`global_rtp_era_known`, `absolute_time_mapping`"},
      {seven.dump(), "invalid length 7, expected struct Evidence with 8 elements"},
      {nine.dump(), "invalid length 9, expected fewer elements in array"},
      {R"("x")", R"(invalid type: string "x", expected struct Evidence)"},
      {"true", "invalid type: boolean `true`, expected struct Evidence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Evidence>(c.text), c.error);
  }
  nlohmann::json both = nlohmann::json::parse(evidence_text());
  both.erase("spans");
  both.erase("schema_version");
  EXPECT_EQ(value_text_error<Evidence>(both.dump()), "missing field `schema_version`");
}

TEST(LineageSpan, FormsAndRefusals) {
  auto list = read_span_list(nlohmann::json::parse(std::string("[") + kUnknownSpanText +
                                                   R"(,["1","2","3",["unknown","byte_budget"]]])"));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1],
            (Span{1, 2, 3, SourceKnowledge{SourceKnowledgeUnknown{AppendRefusal::ByteBudget}}}));
  EXPECT_EQ(compact((*list)[0]), kUnknownSpanText);

  nlohmann::json no_source = nlohmann::json::parse(kUnknownSpanText);
  no_source.erase("source");
  nlohmann::json fifth = nlohmann::json::parse(kUnknownSpanText);
  fifth["note"] = 1;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {no_source.dump(), "missing field `source`"},
      {fifth.dump(),
       "unknown field `note`, expected one of `file_frame_start`, `frames`, "
       "`delivery_sample_start`, `source`"},
      {R"(["1","2","3"])", "invalid length 3, expected struct Span with 4 elements"},
      {"null", "invalid type: null, expected struct Span"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Span>(c.text), c.error);
  }
  auto not_list = read_span_list(nullptr);
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error(), "invalid type: null, expected a sequence");
}

TEST(LineageUnknownTail, FormsAndRefusals) {
  auto tail =
      read_unknown_tail(nlohmann::json::parse(R"(["480","20","append_identity_mismatch"])"));
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_EQ(**tail, (UnknownTail{480, 20, AppendRefusal::AppendIdentityMismatch}));
  auto none = read_unknown_tail(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(compact(UnknownTail{480, 20, AppendRefusal::SpanBudget}), kTailText);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"first_file_frame":"1","frames":"2","reason":"Span_budget"})",
       "unknown variant `Span_budget`, expected one of `timing_not_provided`, `timing_invalid`, "
       "`timing_unavailable`, `programme_unsupported`, `span_budget`, `byte_budget`, "
       "`append_identity_mismatch`"},
      {R"(["1","2"])", "invalid length 2, expected struct UnknownTail with 3 elements"},
      {R"({"first_file_frame":"1","frames":"2"})", "missing field `reason`"},
      {"5", "invalid type: integer `5`, expected struct UnknownTail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<UnknownTail>(c.text), c.error);
  }
}

TEST(LineageFrameCoordinate, Table) {
  struct Case {
    nlohmann::json value;
    std::string expected;
  };
  const Case cases[] = {
      {"0", "ok:0"},
      {"1", "ok:1"},
      {"18446744073709551615", "ok:18446744073709551615"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"00", "noncanonical frame coordinate"},
      {"01", "noncanonical frame coordinate"},
      {"+1", "noncanonical frame coordinate"},
      {"000000000000000000001", "noncanonical frame coordinate"},
      {"", "cannot parse integer from empty string"},
      {"-5", "invalid digit found in string"},
      {"1.0", "invalid digit found in string"},
      {5, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto value = read_frame_coordinate(c.value);
    EXPECT_EQ(value ? "ok:" + std::to_string(*value) : value.error(), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace store
