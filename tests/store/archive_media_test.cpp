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

TEST(ArchiveSegmentMedia, KindSelectsTheVariantAndReadsItsMembers) {
  auto pcm = read_segment_media(nlohmann::json::parse(
      R"({"channels":2,"format":"L24","kind":"pcm","frames":"48000","origin":"native_receiver",)"
      R"("sample_rate":48000,"gaps_before":[]})"));
  ASSERT_TRUE(pcm) << pcm.error();
  ASSERT_EQ(pcm->variant.index(), 0u);
  EXPECT_EQ(std::get<0>(pcm->variant).frames, "48000");
  EXPECT_EQ(compact(*pcm),
            R"({"kind":"pcm","origin":"native_receiver","format":"L24","channels":2,)"
            R"("sample_rate":48000,"frames":"48000","gaps_before":[]})");

  auto raw = read_value_text<SegmentMedia>(R"(["am824_wire",8,48000,"1","2","3","4","5","6"])");
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->variant.index(), 1u);
  auto radio = read_value_text<SegmentMedia>(
      R"({"kind":"original_radio","codec":"mp3","declared_sample_rate":44100,)"
      R"("declared_channels":2,"original_bytes":"9","units":"1","end_reason":"stop",)"
      R"("dependencies":"unresolved"})");
  ASSERT_TRUE(radio) << radio.error();
  EXPECT_EQ(radio->variant.index(), 2u);

  EXPECT_EQ(value_text_error<SegmentMedia>(R"({"channels":2})"), "missing field `kind`");
  EXPECT_EQ(value_text_error<SegmentMedia>(R"({"kind":"flac"})"),
            "unknown variant `flac`, expected one of `pcm`, `am824_wire`, `original_radio`");
  EXPECT_EQ(value_text_error<SegmentMedia>(R"({"kind":"PCM"})"),
            "unknown variant `PCM`, expected one of `pcm`, `am824_wire`, `original_radio`");
  EXPECT_EQ(value_text_error<SegmentMedia>("7"),
            "invalid type: integer `7`, expected internally tagged enum Media");
}

TEST(ArchiveMediaIdentity, BothCodecsAndTheirRefusals) {
  auto ogg = read_media_identity(nlohmann::json::parse(R"({"serial":7,"codec":"ogg_opus"})"));
  ASSERT_TRUE(ogg) << ogg.error();
  EXPECT_EQ(*ogg, (MediaIdentity{OggOpusIdentity{7}}));
  // The tag need not come first; it is written first.
  EXPECT_EQ(compact(*ogg), R"({"codec":"ogg_opus","serial":7})");
  auto mp3 = read_value_text<MediaIdentity>(R"(["mp3",44100,2])");
  ASSERT_TRUE(mp3) << mp3.error();
  EXPECT_EQ(*mp3, (MediaIdentity{Mp3Identity{44100, 2}}));
  EXPECT_EQ(compact(*mp3), R"({"codec":"mp3","rate":44100,"channels":2})");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"codec":"mp3","rate":44100})", "missing field `channels`"},
      {R"({"codec":"mp3","rate":44100,"channels":2,"serial":1})",
       "unknown field `serial`, expected `rate` or `channels`"},
      {R"({"codec":"aac","rate":44100})", "unknown variant `aac`, expected `ogg_opus` or `mp3`"},
      {R"({"codec":"mp3","rate":44100,"channels":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"serial":7})", "missing field `codec`"},
      {"null", "invalid type: null, expected internally tagged enum MediaIdentity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<MediaIdentity>(c.text), c.error);
  }
}

constexpr const char* kOggProducerText =
    R"({"origin":"public_radio_listener","producer_run_id":"software:radio:ab:3:7:42",)"
    R"("source_revision":3,"fetch_epoch":7,"ogg_serial":42,)"
    R"("sample_position_basis":"relative_decoded_pcm_frames",)"
    R"("observation_semantics":"local_observation_not_source_clock"})";

TEST(ArchiveSoftwareProducer, ReadsBothFormsAndWritesOnlyWhatItHas) {
  auto ogg = read_software_producer(nlohmann::json::parse(kOggProducerText));
  ASSERT_TRUE(ogg) << ogg.error();
  ASSERT_TRUE(ogg->has_value());
  EXPECT_EQ((*ogg)->ogg_serial, 42u);
  EXPECT_EQ((*ogg)->media, std::nullopt);
  EXPECT_EQ(compact(**ogg), kOggProducerText);

  SoftwareProducer mp3 = **ogg;
  mp3.ogg_serial.reset();
  mp3.media = MediaIdentity{Mp3Identity{44100, 2}};
  // The media follows the fetch epoch; no serial is written.
  EXPECT_EQ(compact(mp3),
            R"({"origin":"public_radio_listener","producer_run_id":"software:radio:ab:3:7:42",)"
            R"("source_revision":3,"fetch_epoch":7,"media":{"codec":"mp3","rate":44100,)"
            R"("channels":2},"sample_position_basis":"relative_decoded_pcm_frames",)"
            R"("observation_semantics":"local_observation_not_source_clock"})");
  auto back = read_software_producer(nlohmann::json::parse(compact(mp3)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(**back, mp3);

  auto positional = read_value_text<SoftwareProducer>(
      R"([{"public_radio_listener":null},"r",1,2,null,null,"b","o"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->ogg_serial, std::nullopt);
  EXPECT_EQ(positional->observation_semantics, "o");
  // Neither serial nor media reads; the codec rule is the users' check, not the reader's.
  auto neither = read_value_text<SoftwareProducer>(
      R"({"origin":"public_radio_listener","producer_run_id":"r","source_revision":0,)"
      R"("fetch_epoch":0,"ogg_serial":null,"sample_position_basis":"b ",)"
      R"("observation_semantics":"o"})");
  ASSERT_TRUE(neither) << neither.error();
  auto none = read_software_producer(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ArchiveSoftwareProducer, Refusals) {
  auto with = [](const char* key, const char* value) {
    nlohmann::json object = nlohmann::json::parse(kOggProducerText);
    if (*value == '\0')
      object.erase(key);
    else
      object[key] = nlohmann::json::parse(value);
    return object.dump();
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {with("origin", R"("private_listener")"),
       "unknown variant `private_listener`, expected `public_radio_listener`"},
      {with("fetch_epoch", R"("7")"), R"(invalid type: string "7", expected u64)"},
      {with("source_revision", "-3"), "invalid value: integer `-3`, expected u64"},
      {with("ogg_serial", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("media", R"({"codec":"flac"})"),
       "unknown variant `flac`, expected `ogg_opus` or `mp3`"},
      {with("producer_run_id", ""), "missing field `producer_run_id`"},
      {with("listener", "1"),
       "unknown field `listener`, expected one of `origin`, `producer_run_id`, "
       "`source_revision`, `fetch_epoch`, `ogg_serial`, `media`, `sample_position_basis`, "
       "`observation_semantics`"},
      {R"(["public_radio_listener","r",1,2,null,null,"b"])",
       "invalid length 7, expected struct SoftwareProducer with 8 elements"},
      {"5", "invalid type: integer `5`, expected struct SoftwareProducer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<SoftwareProducer>(c.text), c.error);
  }
  EXPECT_EQ(test_support::text_error<SoftwareProducer>(
                R"({"origin":"public_radio_listener","ogg_serial":1,"ogg_serial":2})"),
            "duplicate field `ogg_serial`");
}

}  // namespace
}  // namespace store
