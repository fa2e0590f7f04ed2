// The producer's source profile and a listing row's media kind, whose variant members are held
// for their own readers.
#include "store/archive_media.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace store {
namespace {

using test_support::compact;
using test_support::read_value_text;
using test_support::value_text_error;

TEST(ArchiveSourceProfile, FormsAndRefusals) {
  for (const char* text : {R"({"source_id":"s","config_revision":7})", R"(["s",7])"}) {
    auto profile = read_source_profile(nlohmann::json::parse(text));
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_EQ(*profile, (SourceProfile{"s", 7}));
  }
  EXPECT_EQ(value_text_error<SourceProfile>(R"({"source_id":"","config_revision":0})"), "(read)");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"source_id":"s"})", "missing field `config_revision`"},
      {R"({"source_id":"s","config_revision":7,"label":"x"})",
       "unknown field `label`, expected `source_id` or `config_revision`"},
      {R"({"source_id":"s","config_revision":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"source_id":"s","config_revision":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"source_id":"s","config_revision":"7"})", R"(invalid type: string "7", expected u64)"},
      {R"({"source_id":"s","config_revision":null})", "invalid type: null, expected u64"},
      {R"(["s"])", "invalid length 1, expected struct SourceProfile with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<SourceProfile>(c.text), c.error);
  }
  EXPECT_EQ(compact(SourceProfile{"s", 7}), R"({"source_id":"s","config_revision":7})");
}

TEST(ArchiveSegmentMedia, KindSelectsTheVariantAndHoldsTheRest) {
  auto pcm = read_segment_media(
      nlohmann::json::parse(R"({"channels":2,"format":"L24","kind":"pcm","frames":"48000"})"));
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_EQ(pcm->variant.index(), 0u);
  const common::JsonNode& members = std::get<0>(pcm->variant).members;
  ASSERT_EQ(members.keys.size(), 3u);
  EXPECT_EQ(members.keys[0], "channels");
  EXPECT_EQ(members.find("kind"), nullptr);
  EXPECT_EQ(compact(*pcm), R"({"kind":"pcm","channels":2,"format":"L24","frames":"48000"})");

  auto raw = read_value_text<SegmentMedia>(R"(["am824_wire",1,2])");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->variant.index(), 1u);
  EXPECT_EQ(compact(*raw), R"(["am824_wire",1,2])");
  auto radio = read_value_text<SegmentMedia>(R"({"kind":"original_radio"})");
  ASSERT_TRUE(radio);
  EXPECT_EQ(radio->variant.index(), 2u);

  EXPECT_EQ(value_text_error<SegmentMedia>(R"({"channels":2})"), "missing field `kind`");
  EXPECT_EQ(value_text_error<SegmentMedia>(R"({"kind":"flac"})"),
            "unknown variant `flac`, expected one of `pcm`, `am824_wire`, `original_radio`");
  EXPECT_EQ(value_text_error<SegmentMedia>(R"({"kind":"PCM"})"),
            "unknown variant `PCM`, expected one of `pcm`, `am824_wire`, `original_radio`");
  EXPECT_EQ(value_text_error<SegmentMedia>("7"),
            "invalid type: integer `7`, expected internally tagged enum Media");
}

}  // namespace
}  // namespace store
