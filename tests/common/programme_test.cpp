// Programme layouts and programme records: the seven layout names, the identity's strict
// reading rules and the golden bytes of its writers.
#include "common/programme.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/programme_match.hpp"
#include "notifications/programme_scope.hpp"

namespace common {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kLayoutList =
    "expected one of `mono`, `stereo_left_right`, `lcr`, `quad`, `surround50`, `surround51`, "
    "`surround71`";

TEST(ChannelLayout, NamesCountsAndRoundTrip) {
  struct Case {
    ChannelLayout layout;
    const char* word;
    std::uint64_t channels;
  };
  const Case cases[] = {
      {ChannelLayout::Mono, "mono", 1},
      {ChannelLayout::StereoLeftRight, "stereo_left_right", 2},
      {ChannelLayout::Lcr, "lcr", 3},
      {ChannelLayout::Quad, "quad", 4},
      {ChannelLayout::Surround50, "surround50", 5},
      {ChannelLayout::Surround51, "surround51", 6},
      {ChannelLayout::Surround71, "surround71", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string json = std::string("\"") + c.word + "\"";
    EXPECT_EQ(read_channel_layout(json), c.layout);
    EXPECT_EQ(channel_layout_channel_count(c.layout), c.channels);

    std::string out;
    StringSink sink(out);
    JsonWriter w(sink);
    write_channel_layout(w, c.layout);
    EXPECT_EQ(out, json);
  }
}

TEST(ChannelLayout, RefusesEveryOtherWordListingTheSeven) {
  struct Case {
    const char* json;
    const char* word;
  };
  const Case cases[] = {
      {R"("stereo")", "stereo"}, {R"("Stereo_left_right")", "Stereo_left_right"},
      {R"("Stereo")", "Stereo"}, {R"("MONO")", "MONO"},
      {R"(" mono")", " mono"},   {R"("")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_channel_layout(c.json);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(std::string("unknown variant `") + c.word + "`, " +
                                      kLayoutList + " at"));
  }
  auto not_text = read_channel_layout("1");
  ASSERT_FALSE(not_text);
  EXPECT_THAT(not_text.error(),
              StartsWith("invalid type: integer `1`, expected string or map"));
}

ProgrammeIdentity stereo_identity() {
  return ProgrammeIdentity{"p1", "Main \"A\"", {1, 2}, ChannelLayout::StereoLeftRight, 8};
}

TEST(ProgrammeIdentity, CompactJsonGolden) {
  std::string out = "prefix:";
  write_programme_json(out, stereo_identity());
  EXPECT_EQ(out, R"(prefix:{"programme_id":"p1","label":"Main \"A\"","channels":[1,2],)"
                 R"("layout":"stereo_left_right","source_channels":8})");
}

TEST(ProgrammeIdentity, RoundTripKeepsMembersAndChannels) {
  const ProgrammeIdentity cases[] = {
      stereo_identity(),
      {"", "", {}, ChannelLayout::Mono, 0},
      {"surround", "5.1 mix", {3, 1, 2, 6, 5, 4}, ChannelLayout::Surround51, 18446744073709551615u},
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(p.programme_id);
    std::string text;
    write_programme_json(text, p);
    auto back = read_programme_identity(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    std::string again;
    write_programme_json(again, *back);
    EXPECT_EQ(again, text);
  }
}

TEST(ProgrammeIdentity, ReadsObjectsInAnyOrderAndTheFiveElementArray) {
  const char* texts[] = {
      R"({"source_channels":8,"layout":"stereo_left_right","channels":[1,2],)"
      R"("label":"Main \"A\"","programme_id":"p1"})",
      R"(["p1","Main \"A\"",[1,2],"stereo_left_right",8])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto r = read_programme_identity(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, stereo_identity());
  }
}

TEST(ProgrammeIdentity, RefusalsCarryTheReaderMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"programme_id":"p","label":"l","channels":[],"layout":"mono"})",
       "missing field `source_channels`"},
      {R"({"programme_id":"p","label":"l","channels":[],"layout":"mono",)"
       R"("source_channels":1,"extra":0})",
       "unknown field `extra`, expected one of `programme_id`, `label`, `channels`, `layout`, "
       "`source_channels`"},
      {R"({"programme_id":"p","programme_id":"q","label":"l","channels":[],)"
       R"("layout":"mono","source_channels":1})",
       "duplicate field `programme_id`"},
      {R"(["p","l",[],"mono"])", "invalid length 4, expected struct Identity with 5 elements"},
      {R"(["p","l",[],"mono",1,2])", "invalid length 6, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Identity"},
      {R"("p1")", "invalid type: string \"p1\", expected struct Identity"},
      {R"({"programme_id":"p","label":"l","channels":null,"layout":"mono","source_channels":1})",
       "invalid type: null, expected a sequence"},
      {R"({"programme_id":"p","label":"l","channels":[-1],"layout":"mono","source_channels":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"programme_id":"p","label":"l","channels":[],"layout":"Mono","source_channels":1})",
       "unknown variant `Mono`, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_programme_identity(c.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(c.message));
  }
}

TEST(ProgrammeIdentity, ReadsFromAValueTreeByTheSameRules) {
  auto value = write_programme_value(stereo_identity());
  auto r = read_json_value<ProgrammeIdentity>(value);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, stereo_identity());

  value.erase("source_channels");
  auto missing = read_json_value<ProgrammeIdentity>(value);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `source_channels`");
}

TEST(ProgrammeIdentity, ValueTreeGolden) {
  EXPECT_EQ(dump_json_value(write_programme_value(stereo_identity())),
            R"({"channels":[1,2],"label":"Main \"A\"","layout":"stereo_left_right",)"
            R"("programme_id":"p1","source_channels":8})");
}

TEST(ProgrammeDefinition, ListValueGoldenKeepsListOrder) {
  const std::vector<ProgrammeDefinition> programmes{
      {"z", "Last first", {2}, ChannelLayout::Mono},
      {"a", "Empty", {}, ChannelLayout::Quad},
  };
  EXPECT_EQ(dump_json_value(write_programme_list_value(programmes)),
            R"([{"channels":[2],"label":"Last first","layout":"mono","programme_id":"z"},)"
            R"({"channels":[],"label":"Empty","layout":"quad","programme_id":"a"}])");
  EXPECT_EQ(dump_json_value(write_programme_list_value({})), "[]");
}

TEST(ProgrammeDefinition, ArrayFormNamesTheConfigurationRecord) {
  auto r = read_json_text<ProgrammeDefinition>(R"(["p1","Main",[1,2]])");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("invalid length 3, expected struct Programme with 4 elements"));
  auto ok = read_json_text<ProgrammeDefinition>(R"(["p1","Main",[1,2],"stereo_left_right"])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (ProgrammeDefinition{"p1", "Main", {1, 2}, ChannelLayout::StereoLeftRight}));
}

TEST(WriteChannelsField, CompactGolden) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> channels;
    bool member_before;
    const char* expected;
  };
  const Case cases[] = {
      {"first member, empty", {}, false, R"({"channels":[]})"},
      {"after a member", {1, 10, 100}, true, R"({"source_id":"s","channels":[1,10,100]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    StringSink sink(out);
    JsonWriter w(sink);
    w.begin_object();
    if (c.member_before) w.key("source_id").string("s");
    write_channels_field(w, c.channels);
    w.end_object();
    EXPECT_EQ(out, c.expected);
  }
}

TEST(ProgrammeDefinition, RefusesUnknownAndRepeatedMembers) {
  auto fifth = read_json_text<ProgrammeDefinition>(
      R"({"programme_id":"p1","label":"Main","channels":[1,2],"layout":"stereo_left_right","gain":1})");
  ASSERT_FALSE(fifth);
  EXPECT_THAT(fifth.error(), StartsWith("unknown field `gain`, expected one of `programme_id`, "
                                        "`label`, `channels`, `layout`"));
  auto twice = read_json_text<ProgrammeDefinition>(
      R"({"programme_id":"p1","label":"A","label":"B","channels":[1],"layout":"mono"})");
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error(), StartsWith("duplicate field `label`"));
}

TEST(ProgrammeMatchers, FieldsLayoutNamesAndBufferedLayouts) {
  EXPECT_EQ(match_programme_field("layout"), 3u);
  EXPECT_EQ(match_programme_field("gain").error(),
            "unknown field `gain`, expected one of `programme_id`, `label`, `channels`, `layout`");
  EXPECT_EQ(notifications::match_programme_scope_field("channels"), 1u);
  EXPECT_EQ(notifications::match_programme_scope_field("label").error(),
            "unknown field `label`, expected one of `programme_id`, `channels`, `layout`");
  EXPECT_EQ(match_channel_layout_text("surround51"), ChannelLayout::Surround51);
  EXPECT_EQ(match_channel_layout_text("surround70").error(),
            "unknown variant `surround70`, expected one of `mono`, `stereo_left_right`, `lcr`, "
            "`quad`, `surround50`, `surround51`, `surround71`");
  EXPECT_EQ(read_channel_layout_buffered(nlohmann::json("quad")), ChannelLayout::Quad);
  EXPECT_EQ(read_channel_layout_buffered(nlohmann::json{{"lcr", nullptr}}), ChannelLayout::Lcr);
  const auto number = read_channel_layout_buffered(nlohmann::json(5));
  ASSERT_FALSE(number);
  EXPECT_THAT(number.error(), HasSubstr("expected string or map"));
  EXPECT_FALSE(read_channel_layout_buffered(nlohmann::json("seven")));
}

}  // namespace
}  // namespace common
