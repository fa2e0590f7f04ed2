// The segment manifest's nested records: gaps, the output definition and a span's source
// knowledge, read in both forms, refused with their exact texts, and written in declaration order.
#include "store/manifest.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace store {
namespace {

using test_support::compact;
using test_support::read_value_text;
using test_support::value_text_error;

constexpr const char* kOutputDefinitionText =
    R"({"source_id":"s","engine_run":"r","pcm_epoch":"7","first_delivery_sample":"0",)"
    R"("output":"pcm","format":"L24","channels":2,"sample_rate":48000})";

std::string output_definition_with(std::string_view key, std::string_view value) {
  nlohmann::json object = nlohmann::json::parse(kOutputDefinitionText);
  if (value.empty())
    object.erase(std::string(key));
  else
    object[std::string(key)] = nlohmann::json::parse(value);
  return object.dump();
}

TEST(ManifestGap, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    Gap expected;
  };
  const Case cases[] = {
      {R"({"reason":"x"})", {"x", std::nullopt, std::nullopt}},
      {R"({"reason":"x","frames":null})", {"x", std::nullopt, std::nullopt}},
      {R"({"reason":"","frames":0,"first_sample_position":null})", {"", 0, std::nullopt}},
      {R"({"first_sample_position":18446744073709551615,"reason":"x","frames":3})",
       {"x", 3, 18446744073709551615ull}},
      {R"(["x",5,7])", {"x", 5, 7}},
      {R"(["x",null,null])", {"x", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto gap = read_value_text<Gap>(c.text);
    ASSERT_TRUE(gap) << gap.error();
    EXPECT_EQ(*gap, c.expected);
  }
}

TEST(ManifestGap, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"reason":"x","frames":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"reason":"x","frames":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"reason":"x","frames":"5"})", R"(invalid type: string "5", expected u64)"},
      {R"({"frames":3})", "missing field `reason`"},
      {R"({"reason":null})", "invalid type: null, expected a string"},
      {R"({"reason":"x","note":1})",
       "unknown field `note`, expected one of `reason`, `frames`, `first_sample_position`"},
      {R"(["x",5])", "invalid length 2, expected struct Gap with 3 elements"},
      {R"(["x",5,7,9])", "invalid length 4, expected fewer elements in array"},
      {R"("x")", R"(invalid type: string "x", expected struct Gap)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Gap>(c.text), c.error);
  }
}

TEST(ManifestGap, ListKeepsOrderAndFailsWhole) {
  auto empty = read_gaps(nlohmann::json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto two = read_gaps(nlohmann::json::parse(R"([{"reason":"b","frames":1},["a",2,3]])"));
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], (Gap{"b", 1, std::nullopt}));
  EXPECT_EQ((*two)[1], (Gap{"a", 2, 3}));

  auto broken = read_gaps(nlohmann::json::parse(R"([{"reason":"a"},{"frames":1}])"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "missing field `reason`");
  auto map = read_gaps(nlohmann::json::parse(R"({"reason":"a"})"));
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error(), "invalid type: map, expected a sequence");
}

TEST(ManifestGap, WritesEveryKeyInDeclarationOrder) {
  EXPECT_EQ(compact(Gap{"missing_or_dropped_pcm", 480, 96000}),
            R"({"reason":"missing_or_dropped_pcm","frames":480,"first_sample_position":96000})");
  EXPECT_EQ(compact(Gap{"", std::nullopt, std::nullopt}),
            R"({"reason":"","frames":null,"first_sample_position":null})");
}

TEST(ManifestOutputDefinition, ReadsAndWritesByteForByte) {
  auto definition = read_output_definition(nlohmann::json::parse(kOutputDefinitionText));
  ASSERT_TRUE(definition) << definition.error();
  const OutputDefinition expected{"s", "r", 7, 0, OutputKind::Pcm, PcmSampleFormat::L24, 2, 48000};
  EXPECT_EQ(*definition, expected);
  EXPECT_EQ(compact(*definition), kOutputDefinitionText);

  auto positional = read_value_text<OutputDefinition>(
      R"(["s","r","7","0",{"programme_unsupported":null},"L16",0,0])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->output, OutputKind::ProgrammeUnsupported);
  EXPECT_EQ(positional->format, PcmSampleFormat::L16);
  EXPECT_EQ(positional->channels, 0);
  EXPECT_EQ(positional->sample_rate, 0u);
}

TEST(ManifestOutputDefinition, Refusals) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {output_definition_with("pcm_epoch", R"("07")"), "noncanonical frame coordinate"},
      {output_definition_with("pcm_epoch", R"("+7")"), "noncanonical frame coordinate"},
      {output_definition_with("pcm_epoch", "7"), "invalid type: integer `7`, expected a string"},
      {output_definition_with("pcm_epoch", R"("18446744073709551616")"),
       "number too large to fit in target type"},
      {output_definition_with("pcm_epoch", R"("")"), "cannot parse integer from empty string"},
      {output_definition_with("first_delivery_sample", R"("1e3")"),
       "invalid digit found in string"},
      {output_definition_with("format", R"("L32")"),
       "unknown variant `L32`, expected `L16` or `L24`"},
      {output_definition_with("output", R"("programme")"),
       "unknown variant `programme`, expected `pcm` or `programme_unsupported`"},
      {output_definition_with("channels", "65536"), "invalid value: integer `65536`, expected u16"},
      {output_definition_with("sample_rate", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {output_definition_with("note", "1"),
       "unknown field `note`, expected one of `source_id`, `engine_run`, `pcm_epoch`, "
       "`first_delivery_sample`, `output`, `format`, `channels`, `sample_rate`"},
      {output_definition_with("format", ""), "missing field `format`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<OutputDefinition>(c.text), c.error);
  }
  nlohmann::json neither = nlohmann::json::parse(kOutputDefinitionText);
  neither.erase("source_id");
  neither.erase("format");
  EXPECT_EQ(value_text_error<OutputDefinition>(neither.dump()), "missing field `source_id`");
  EXPECT_EQ(value_text_error<OutputDefinition>(output_definition_with("channels", "0")), "(read)");
}

constexpr const char* kOrderedText =
    R"({"state":"ordered","binding_id":"b","declaration_revision":"3","timing_epoch":"4",)"
    R"("first_source_frame":"48000","ssrc":4294967295,"payload_type":97,)"
    R"("first_packet_rtp":123,"first_packet_sequence":65535,"packet_frame_offset":0,)"
    R"("source_slice_offset":12,"discontinuity_at_start":true})";

TEST(ManifestSourceKnowledge, BothVariantsInBothForms) {
  const SourceKnowledge ordered{
      SourceKnowledgeOrdered{"b", 3, 4, 48000, 4294967295u, 97, 123, 65535, 0, 12, true}};
  auto read = read_source_knowledge(nlohmann::json::parse(kOrderedText));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, ordered);
  // The tag is written first, the members in declaration order.
  EXPECT_EQ(compact(ordered), kOrderedText);

  auto positional = read_value_text<SourceKnowledge>(
      R"(["ordered","b","3","4","48000",4294967295,97,123,65535,0,12,true])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, ordered);

  const SourceKnowledge unknown{SourceKnowledgeUnknown{AppendRefusal::SpanBudget}};
  auto tag_last = read_value_text<SourceKnowledge>(R"({"reason":"span_budget","state":"unknown"})");
  ASSERT_TRUE(tag_last) << tag_last.error();
  EXPECT_EQ(*tag_last, unknown);
  auto unknown_array = read_value_text<SourceKnowledge>(R"(["unknown","span_budget"])");
  ASSERT_TRUE(unknown_array);
  EXPECT_EQ(*unknown_array, unknown);
  EXPECT_EQ(compact(unknown), R"({"state":"unknown","reason":"span_budget"})");
}

TEST(ManifestSourceKnowledge, Refusals) {
  struct Case {
    std::string text;
    const char* error;
  };
  nlohmann::json ordered = nlohmann::json::parse(kOrderedText);
  ordered.erase("ssrc");
  const std::string without_ssrc = ordered.dump();
  const Case cases[] = {
      {R"({"reason":"span_budget"})", "missing field `state`"},
      {R"({"state":"known","reason":"span_budget"})",
       "unknown variant `known`, expected `unknown` or `ordered`"},
      {R"({"state":"Unknown","reason":"span_budget"})",
       "unknown variant `Unknown`, expected `unknown` or `ordered`"},
      {R"({"state":1})", "invalid type: integer `1`, expected variant identifier"},
      // The "unknown" body is handed exactly the key "reason".
      {R"({"state":"unknown","reason":"r"})",
       "unknown variant `r`, expected one of `timing_not_provided`, `timing_invalid`, "
       "`timing_unavailable`, `programme_unsupported`, `span_budget`, `byte_budget`, "
       "`append_identity_mismatch`"},
      {R"({"state":"unknown"})", "missing field `reason`"},
      {R"({"state":"unknown","reason":"span_budget","note":1})",
       "unknown field `note`, expected `reason`"},
      {without_ssrc, "missing field `ssrc`"},
      {R"(["ordered","b"])",
       "invalid length 1, expected struct variant SourceKnowledge::Ordered with 11 elements"},
      {"null", "invalid type: null, expected internally tagged enum SourceKnowledge"},
      {R"("unknown")",
       R"(invalid type: string "unknown", expected internally tagged enum SourceKnowledge)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<SourceKnowledge>(c.text), c.error);
  }
  // A tag given twice reaches a reader of text only, and is refused there.
  EXPECT_EQ(test_support::text_error<SourceKnowledge>(
                R"({"state":"unknown","reason":"span_budget","state":"ordered"})"),
            "duplicate field `state`");
}

TEST(ManifestSourceKnowledge, VariantReadersTakeTheHeldContent) {
  auto node = common::parse_json_node(R"({"reason":"byte_budget"})");
  ASSERT_TRUE(node);
  auto unknown = read_source_knowledge_unknown(*node);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->reason, AppendRefusal::ByteBudget);
  auto wrong = read_source_knowledge_ordered(*node);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "unknown field `reason`, expected one of `binding_id`, `declaration_revision`, "
            "`timing_epoch`, `first_source_frame`, `ssrc`, `payload_type`, `first_packet_rtp`, "
            "`first_packet_sequence`, `packet_frame_offset`, `source_slice_offset`, "
            "`discontinuity_at_start`");
}

}  // namespace
}  // namespace store
