// The export job's request selection and plan intent.
#include "store/export_job.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace store {
namespace {

using test_support::compact;
using test_support::read_value_text;
using test_support::value_text_error;

constexpr const char* kIntentText =
    R"({"producer":{"profile":{"config_revision":1,"source_id":"s"}},)"
    R"("range":{"first_ordinal":"0"},"expected_sources":0,"selection_sha256":"ab"})";

TEST(ExportJobRequest, FormatDefaultsAndForms) {
  auto request = read_export_request(
      nlohmann::json::parse(R"({"segment_ids":["a","b"],"first_frame":"48000","frames":"96000"})"));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(*request, (ExportRequest{ExportFormat::Recommended, {"a", "b"}, "48000", "96000"}));
  EXPECT_EQ(compact(*request),
            R"({"format":"recommended","segment_ids":["a","b"],"first_frame":"48000",)"
            R"("frames":"96000"})");

  auto flac = read_value_text<ExportRequest>(R"(["flac",[],"0","1"])");
  ASSERT_TRUE(flac) << flac.error();
  EXPECT_EQ(*flac, (ExportRequest{ExportFormat::Flac, {}, "0", "1"}));
  auto object_word = read_value_text<ExportRequest>(
      R"({"format":{"dolby_e":null},"segment_ids":[],"first_frame":"x","frames":""})");
  ASSERT_TRUE(object_word);
  EXPECT_EQ(object_word->format, ExportFormat::DolbyE);
  EXPECT_EQ(object_word->first_frame, "x");
}

TEST(ExportJobRequest, Refusals) {
  constexpr const char* kTenWords =
      "one of `recommended`, `wav`, `bwf`, `rf64`, `flac`, `dolby_e`, `ac3`, `ec3`, `evidence`, "
      "`original`";
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"format":"mp3","segment_ids":[],"first_frame":"0","frames":"1"})",
       std::string("unknown variant `mp3`, expected ") + kTenWords},
      {R"({"format":"FLAC","segment_ids":[],"first_frame":"0","frames":"1"})",
       std::string("unknown variant `FLAC`, expected ") + kTenWords},
      {R"({"format":null,"segment_ids":[],"first_frame":"0","frames":"1"})",
       "invalid type: null, expected string or map"},
      {R"({"segment_ids":[],"first_frame":48000,"frames":"1"})",
       "invalid type: integer `48000`, expected a string"},
      {R"({"segment_ids":[1],"first_frame":"0","frames":"1"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"segment_ids":"a","first_frame":"0","frames":"1"})",
       R"(invalid type: string "a", expected a sequence)"},
      {R"({"first_frame":"0","frames":"1"})", "missing field `segment_ids`"},
      {R"({"segment_ids":[],"first_frame":"0","frames":"1","note":1})",
       "unknown field `note`, expected one of `format`, `segment_ids`, `first_frame`, `frames`"},
      {R"(["wav",[],"0"])", "invalid length 3, expected struct ExportRequest with 4 elements"},
      {R"(["wav",[],"0","1",5])", "invalid length 5, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct ExportRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<ExportRequest>(c.text), c.error);
  }
  auto ids = read_segment_ids(nlohmann::json::parse(R"(["a",2])"));
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), "invalid type: integer `2`, expected a string");
}

TEST(ExportJobIntent, ReadsHoldsAndRefuses) {
  auto intent = read_intent(nlohmann::json::parse(kIntentText));
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_EQ(intent->expected_sources, 0u);
  EXPECT_EQ(intent->selection_sha256, "ab");
  ASSERT_TRUE(intent->producer.value.is_object());
  EXPECT_NE(intent->producer.value.find("profile"), nullptr);
  EXPECT_EQ(compact(*intent), kIntentText);

  nlohmann::json object = nlohmann::json::parse(kIntentText);
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"expected_sources", "-1", "invalid value: integer `-1`, expected u64"},
      {"producer", "\"p\"", R"(invalid type: string "p", expected struct ProducerIdentity)"},
      {"range", "null", "invalid type: null, expected struct Range"},
      {"selection_sha256", "1", "invalid type: integer `1`, expected a string"},
      {"extra", "1",
       "unknown field `extra`, expected one of `producer`, `range`, `expected_sources`, "
       "`selection_sha256`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    nlohmann::json changed = object;
    changed[c.key] = nlohmann::json::parse(c.value);
    EXPECT_EQ(value_text_error<Intent>(changed.dump()), c.error);
  }
  EXPECT_EQ(value_text_error<Intent>(R"([{},{},1])"),
            "invalid length 3, expected struct Intent with 4 elements");
  auto positional = read_value_text<Intent>(R"([{},[],1,"x"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_TRUE(positional->range.value.is_array());
}

}  // namespace
}  // namespace store
