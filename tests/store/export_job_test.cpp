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

constexpr const char* kJobSourceText =
    R"({"id":"seg","owner":"o","sha256":"a","manifest_sha256":"b","source_id":"s",)"
    R"("bytes":18446744073709551615})";
constexpr const char* kLeaseText =
    R"({"id":"l","reason":"export","clock":{"boot_id":null,"monotonic_namespace":"time:[1]"},)"
    R"("expires_ns":5})";

TEST(ExportJobSources, ListFormsAndRefusals) {
  auto list = read_job_sources(
      nlohmann::json::parse(std::string("[") + kJobSourceText + R"(,["i","o","","","s",0]])"));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (JobSource{"seg", "o", "a", "b", "s", 18446744073709551615ull}));
  EXPECT_EQ((*list)[1], (JobSource{"i", "o", "", "", "s", 0}));
  EXPECT_EQ(compact((*list)[0]), kJobSourceText);
  auto empty = read_job_sources(nlohmann::json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected a sequence"},
      {"[null]", "invalid type: null, expected struct JobSource"},
      {R"([{"id":"i","owner":"o","sha256":"a","source_id":"s","bytes":1}])",
       "missing field `manifest_sha256`"},
      {R"([["i","o","a","b","s"]])", "invalid length 5, expected struct JobSource with 6 elements"},
      {R"([["i","o","a","b","s","1"]])", R"(invalid type: string "1", expected u64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_job_sources(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(ExportJobLease, FormsKeysAndRefusals) {
  auto lease = read_lease(nlohmann::json::parse(kLeaseText));
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(**lease, (Lease{"l", "export", {std::nullopt, "time:[1]"}, 5}));
  EXPECT_EQ(compact(**lease), kLeaseText);
  auto positional = read_value_text<Lease>(R"(["l","export",["b","time:[1]"],5])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->clock.boot_id, "b");
  auto none = read_lease(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const char* kLeaseKeys =
      "unknown field `holder`, expected one of `id`, `reason`, `clock`, "
      "`expires_ns`";
  EXPECT_EQ(match_lease_field("expires_ns").value(), 3u);
  EXPECT_EQ(match_lease_field("holder").error(), kLeaseKeys);
  EXPECT_EQ(match_lease_field("Id").error(),
            "unknown field `Id`, expected one of `id`, `reason`, `clock`, `expires_ns`");
  struct Case {
    std::string text;
    std::string error;
  };
  nlohmann::json fifth = nlohmann::json::parse(kLeaseText);
  fifth["holder"] = "x";
  const Case cases[] = {
      {fifth.dump(), kLeaseKeys},
      {R"({"id":"l","reason":"r","clock":null,"expires_ns":5})",
       "invalid type: null, expected struct ClockIdentity"},
      {R"({"id":"l","reason":"r","clock":{"boot_id":null},"expires_ns":5})",
       "missing field `monotonic_namespace`"},
      {R"({"id":"l","reason":"r","clock":["b","n"],"expires_ns":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["l","r",["b","n"]])", "invalid length 3, expected struct Lease with 4 elements"},
      {R"("l")", R"(invalid type: string "l", expected struct Lease)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Lease>(c.text), c.error);
  }
}

TEST(ExportJobHoldAndContent, FormsAndRefusals) {
  auto hold = read_job_hold(nlohmann::json::parse(R"(["j","t","r"])"));
  ASSERT_TRUE(hold) << hold.error();
  EXPECT_EQ(**hold, (JobHold{"j", "t", "r"}));
  EXPECT_EQ(compact(**hold), R"({"job_id":"j","ownership_token":"t","request_sha256":"r"})");
  auto no_hold = read_job_hold(nullptr);
  ASSERT_TRUE(no_hold);
  EXPECT_FALSE(no_hold->has_value());
  EXPECT_EQ(value_text_error<JobHold>(R"(["j","t","r","x"])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_text_error<JobHold>(R"({"job_id":"j","ownership_token":"t"})"),
            "missing field `request_sha256`");

  auto content = read_bytes_digest_record(nlohmann::json::parse(R"({"sha256":"d","bytes":12})"));
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(*content, (ContentIdentity{12, "d"}));
  EXPECT_EQ(compact(*content), R"({"bytes":12,"sha256":"d"})");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected struct ContentIdentity"},
      {R"({"bytes":"12","sha256":"d"})", R"(invalid type: string "12", expected u64)"},
      {R"({"bytes":-1,"sha256":"d"})", "invalid value: integer `-1`, expected u64"},
      {R"([12])", "invalid length 1, expected struct ContentIdentity with 2 elements"},
      {R"({"bytes":1,"sha256":"d","path":"p"})",
       "unknown field `path`, expected `bytes` or `sha256`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_bytes_digest_record(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace store
