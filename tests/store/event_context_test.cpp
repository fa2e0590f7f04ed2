// The software event context read from a parsed value: null is none, unknown keys are skipped,
// counters are canonical decimal strings, the media is selected by its codec.
#include "store/event_context.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/record.hpp"

namespace store {
namespace {

using nlohmann::json;

std::expected<std::optional<SoftwareEventContext>, std::string> read(const char* text) {
  return read_software_event_context(json::parse(text));
}

TEST(SoftwareEventContext, NullIsNone) {
  auto c = read("null");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->has_value());
}

TEST(SoftwareEventContext, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    SoftwareEventContext expected;
  };
  const SoftwareEventMedia mp3{Mp3Media{44100, 2}};
  const SoftwareEventMedia opus{OggOpusMedia{7}};
  const Case cases[] = {
      {R"({"source_revision":"0","fetch_epoch":"3",)"
       R"("media":{"codec":"mp3","channels":2,"rate":44100}})",
       {0, 3, mp3, std::nullopt}},
      {R"({"source_revision":"1","fetch_epoch":"2","media":{"codec":"ogg_opus","serial":7},)"
       R"("observation_ns":null,"note":{"anything":[1,2]}})",
       {1, 2, opus, std::nullopt}},
      {R"({"source_revision":"18446744073709551615","fetch_epoch":"2",)"
       R"("media":{"codec":"ogg_opus","serial":7,"extra":true},"observation_ns":"99"})",
       {18446744073709551615ull, 2, opus, 99}},
      {R"(["5","6",{"codec":"ogg_opus","serial":7}])", {5, 6, opus, std::nullopt}},
      {R"(["5","6",["mp3",44100,2],"8"])", {5, 6, mp3, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, c.expected);
  }
}

TEST(SoftwareEventContext, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"source_revision":"00","fetch_epoch":"1","media":{"codec":"ogg_opus","serial":1}})",
       "noncanonical software counter"},
      {R"({"source_revision":"+1","fetch_epoch":"1","media":{"codec":"ogg_opus","serial":1}})",
       "noncanonical software counter"},
      {R"({"source_revision":"1.0","fetch_epoch":"1","media":{"codec":"ogg_opus","serial":1}})",
       "noncanonical software counter"},
      {R"({"source_revision":1,"fetch_epoch":"1","media":{"codec":"ogg_opus","serial":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"source_revision":"18446744073709551616","fetch_epoch":"1",)"
       R"("media":{"codec":"ogg_opus","serial":1}})",
       "software counter exceeds u64"},
      {R"({"source_revision":"1","fetch_epoch":"1","media":{"codec":"ogg_opus","serial":1},)"
       R"("observation_ns":""})",
       "noncanonical software counter"},
      {R"({"fetch_epoch":"1","media":{"codec":"ogg_opus","serial":1}})",
       "missing field `source_revision`"},
      {R"({"source_revision":"1","media":{"codec":"ogg_opus","serial":1}})",
       "missing field `fetch_epoch`"},
      {R"({"source_revision":"1","fetch_epoch":"1"})", "missing field `media`"},
      {R"({"source_revision":"1","fetch_epoch":"1","media":{"codec":"opus"}})",
       "unknown variant `opus`, expected `ogg_opus` or `mp3`"},
      {R"({"source_revision":"1","fetch_epoch":"1","media":{"serial":1}})",
       "missing field `codec`"},
      {R"({"source_revision":"1","fetch_epoch":"1","media":{"codec":"mp3","rate":44100}})",
       "missing field `channels`"},
      {R"({"source_revision":"1","fetch_epoch":"1",)"
       R"("media":{"codec":"mp3","rate":44100,"channels":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"source_revision":"1","fetch_epoch":"1","media":"mp3"})",
       R"(invalid type: string "mp3", expected internally tagged enum SoftwareEventMedia)"},
      {R"(["1","2"])", "invalid length 2, expected struct SoftwareEventContext with 4 elements"},
      {R"(["1","2",{"codec":"ogg_opus","serial":1},null,null])",
       "invalid length 5, expected fewer elements in array"},
      {R"("1")", R"(invalid type: string "1", expected struct SoftwareEventContext)"},
      {"true", "invalid type: boolean `true`, expected struct SoftwareEventContext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SoftwareEventMedia, CodecSelectsTheVariantAnywhere) {
  struct Case {
    const char* text;
    SoftwareEventMedia expected;
    const char* written;
  };
  const Case cases[] = {
      {R"({"codec":"mp3","channels":2,"rate":44100})",
       {Mp3Media{44100, 2}},
       R"({"codec":"mp3","rate":44100,"channels":2})"},
      {R"({"rate":48000,"channels":1,"codec":"mp3"})",
       {Mp3Media{48000, 1}},
       R"({"codec":"mp3","rate":48000,"channels":1})"},
      {R"({"serial":4294967295,"codec":"ogg_opus","other":[1]})",
       {OggOpusMedia{4294967295u}},
       R"({"codec":"ogg_opus","serial":4294967295})"},
      {R"(["ogg_opus",7])", {OggOpusMedia{7}}, R"({"codec":"ogg_opus","serial":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto media = read_software_event_media(json::parse(c.text));
    ASSERT_TRUE(media) << media.error();
    EXPECT_EQ(*media, c.expected);
    EXPECT_EQ(common::write_json_text(*media), c.written);
  }
}

TEST(SoftwareEventMedia, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"codec":"opus","serial":1})", "unknown variant `opus`, expected `ogg_opus` or `mp3`"},
      {R"({"codec":"MP3","channels":2,"rate":44100})",
       "unknown variant `MP3`, expected `ogg_opus` or `mp3`"},
      {R"({"serial":1})", "missing field `codec`"},
      {R"({"codec":"ogg_opus","serial":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"codec":"mp3","channels":2,"rate":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"codec":"mp3","channels":2})", "missing field `rate`"},
      {R"(["mp3",44100])",
       "invalid length 1, expected struct variant SoftwareEventMedia::Mp3 with 2 elements"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum SoftwareEventMedia"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto media = read_software_event_media(json::parse(c.text));
    ASSERT_FALSE(media);
    EXPECT_EQ(media.error(), c.error);
  }
}

TEST(SoftwareEventContext, WritesCountersAsStringsAndReadsBack) {
  const SoftwareEventContext context{18446744073709551615ull, 0,
                                     SoftwareEventMedia{Mp3Media{44100, 2}}, std::nullopt};
  const std::string text = common::write_json_text(context);
  EXPECT_EQ(text, R"({"source_revision":"18446744073709551615","fetch_epoch":"0",)"
                  R"("media":{"codec":"mp3","rate":44100,"channels":2},"observation_ns":null})");
  auto back = read(text.c_str());
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, context);
}

}  // namespace
}  // namespace store
