// The software event context read from a parsed value: null is none, unknown keys are skipped,
// counters are canonical decimal strings, the media is selected by its codec.
#include "store/event_context.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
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

TEST(SoftwareEventMedia, CodecAndVariantBodies) {
  EXPECT_EQ(read_event_media_codec(json::parse(R"({"codec":"mp3","rate":48000,"channels":2})")),
            EventMediaCodec::Mp3);
  EXPECT_EQ(read_event_media_codec(std::string_view(R"({"codec":"ogg_opus","serial":0})")),
            EventMediaCodec::OggOpus);
  EXPECT_EQ(read_event_media_codec(json::parse(R"({"codec":"flac"})")).error(),
            "unknown variant `flac`, expected `ogg_opus` or `mp3`");
  const auto body = [](const char* text) { return *common::parse_json_node(text); };
  EXPECT_EQ(read_mp3_media(body(R"({"codec":"mp3","rate":48000,"channels":2,"x":1})")),
            (Mp3Media{48000, 2}));
  EXPECT_EQ(read_ogg_opus_media(body(R"({"serial":0})")), OggOpusMedia{0});
  EXPECT_EQ(read_mp3_media(body(R"({"rate":48000,"channels":65536})")).error(),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_ogg_opus_media(body(R"({"serial":4294967296})")).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_software_event_media(json::parse(R"({"codec":"mp3","rate":1,"channels":65536})"))
                .error(),
            "invalid value: integer `65536`, expected u16");
}

TEST(SourceIdentity, WrittenAsTextAndAsValue) {
  struct Case {
    SourceIdentity identity;
    const char* text;  // the text writer's bytes; the value writer gives the same members
  };
  const Case cases[] = {
      {{SourceIdentity::SoftwareAudio{"src-1", std::nullopt}},
       R"({"identity":{"kind":"software_audio","source_ref":"src-1","observation":null}})"},
      {{SourceIdentity::SoftwareAudio{"src-1", SoftwareObservation{7, std::nullopt, 3}}},
       R"({"identity":{"kind":"software_audio","source_ref":"src-1","observation":)"
       R"({"source_revision":"7","runtime_generation":null,"fetch_epoch":"3"}}})"},
      {{SourceIdentity::NativeRtp{"n", std::nullopt}},
       R"({"identity":{"kind":"native_rtp","source_ref":"n","observation":null}})"},
      {{SourceIdentity::NativeRtp{
           "n", NativeObservation{"00112233445566778899aabbccddeeff", 18446744073709551615ull, 0}}},
       R"({"identity":{"kind":"native_rtp","source_ref":"n","observation":)"
       R"({"engine_run":"00112233445566778899aabbccddeeff",)"
       R"("telemetry_stream_generation":"18446744073709551615","pcm_epoch":"0"}}})"},
  };
  for (const Case& c : cases) {
    std::string text;
    common::StringSink sink(text);
    common::JsonWriter w(sink);
    w.begin_object();
    write_source_identity_text(w, c.identity);
    w.end_object();
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(text, c.text);
    json map = json::object();
    write_source_identity_value(map, c.identity);
    EXPECT_EQ(map, json::parse(c.text));
  }
}

TEST(SourceIdentity, SoftwareObservationReadStrictly) {
  auto nulls = read_software_observation(
      std::string_view(R"({"source_revision":"0","runtime_generation":null,"fetch_epoch":null})"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, (SoftwareObservation{0, std::nullopt, std::nullopt}));
  auto full = read_software_observation(std::string_view(
      R"({"fetch_epoch":"2","source_revision":"18446744073709551615","runtime_generation":"1"})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (SoftwareObservation{18446744073709551615ull, 1, 2}));
  const char* refused[] = {
      R"({"source_revision":"1","runtime_generation":null})",
      R"({"source_revision":"01","runtime_generation":null,"fetch_epoch":null})",
      R"({"source_revision":"+1","runtime_generation":null,"fetch_epoch":null})",
      R"({"source_revision":1,"runtime_generation":null,"fetch_epoch":null})",
      R"({"source_revision":"18446744073709551616","runtime_generation":null,"fetch_epoch":null})",
      R"({"source_revision":"1","runtime_generation":null,"fetch_epoch":null,"x":1})",
      R"({"source_revision":"1","runtime_generation":null,"fetch_epoch":null,"fetch_epoch":null})",
      R"({"source_revision":"1","runtime_generation":"-1","fetch_epoch":null})",
  };
  for (const char* text : refused)
    EXPECT_FALSE(read_software_observation(std::string_view(text))) << text;
  EXPECT_EQ(read_software_observation(
                std::string_view(R"({"source_revision":"1","runtime_generation":null})"))
                    .error()
                    .find("missing field `fetch_epoch`") != std::string::npos,
            true);
}

}  // namespace
}  // namespace store
