// The segment manifest read from a parsed value: its object form by key (eight keys may be left
// out), its positional form with the last three values optional, the exact refusals, the written
// record; and the programme identity's parsed-value reader.
#include "store/segment_manifest.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace store {
namespace {

using test_support::compact;
using test_support::value_text_error;

constexpr const char* kProgrammeText =
    R"({"programme_id":"p","label":"Main","channels":[1,2],"layout":"stereo_left_right",)"
    R"("source_channels":8})";
constexpr const char* kProducerText =
    R"({"origin":"public_radio_listener","producer_run_id":"software:radio:x:3:7:42",)"
    R"("source_revision":3,"fetch_epoch":7,"ogg_serial":42,)"
    R"("sample_position_basis":"relative_decoded_pcm_frames",)"
    R"("observation_semantics":"local_observation_not_source_clock"})";
constexpr const char* kRetentionText =
    R"({"owner":"o","completed_unix_ms":2,"audio_dev":3,"audio_ino":4,"audio_mtime":5,)"
    R"("audio_mtime_nsec":6,"audio_ctime":7,"audio_ctime_nsec":8})";
// Held for the recorder's reader and written back as held, its keys in byte order.
constexpr const char* kObserverTimingText = R"({"first":null,"version":1})";
constexpr const char* kLineageText =
    R"({"schema_version":1,"output_definition":{"source_id":"s","engine_run":"r",)"
    R"("pcm_epoch":"9","first_delivery_sample":"0","output":"pcm","format":"L24","channels":2,)"
    R"("sample_rate":48000},"total_frames":"480","spans":[],"unknown_tail":null,)"
    R"("sender_incarnation_known":false,"global_rtp_era_known":false,)"
    R"("absolute_time_mapping":false})";
constexpr const char* kCompletionText =
    R"({"version":1,"identity":{"boot_id":null,"monotonic_namespace":"time:[1]"},)"
    R"("monotonic_ns":5})";

// All 35 members in declaration order.
nlohmann::ordered_json full_manifest() {
  nlohmann::ordered_json m;
  m["programme"] = nlohmann::ordered_json::parse(kProgrammeText);
  m["version"] = 6;
  m["segment_id"] = "seg";
  m["audio_file"] = "seg.wav";
  m["source_id"] = "s";
  m["engine_run"] = "r";
  m["producer"] = nlohmann::ordered_json::parse(kProducerText);
  m["pcm_epoch"] = 9;
  m["format"] = "L24";
  m["pcm_encoding"] = "S24LE";
  m["channels"] = 2;
  m["sample_rate"] = 48000;
  m["first_sample_position"] = 18446744073709551615ull;
  m["first_sequence"] = 11;
  m["first_sequence_frame_offset"] = 12;
  m["frames"] = 480;
  m["bytes"] = 2924;
  m["sha256"] = std::string(64, 'a');
  m["first_block_monotonic_ns"] = 13;
  m["host_observed_unix_ms"] = 14;
  m["host_observation_point"] = "writer_segment_open_after_bounded_queue";
  m["timing_quality"] = "host_observation_only_no_utc_sample_alignment";
  m["gaps_before"] =
      nlohmann::ordered_json::parse(R"([{"reason":"run_or_epoch_changed",)"
                                    R"("frames":null,"first_sample_position":null}])");
  m["engine_corrections"] = "not_reported_by_pcm_interface";
  m["pcm_validity_policy"] = "only_valid_unconcealed_blocks_archived";
  m["concealed_frames_archived"] = 0;
  m["excluded_concealed_frames"] = nullptr;
  m["capture_point"] = "receiver_post_jitter_pcm";
  m["complete"] = true;
  m["namespace_durability"] = "not_claimed";
  m["durability"] = "filesystem_sync_and_close_only_remote_object_durability_not_verified";
  m["retention"] = nlohmann::ordered_json::parse(kRetentionText);
  m["observer_timing"] = nlohmann::ordered_json::parse(kObserverTimingText);
  m["source_lineage"] = nlohmann::ordered_json::parse(kLineageText);
  m["completion_clock"] = nlohmann::ordered_json::parse(kCompletionText);
  return m;
}

// The first n values of the positional form.
nlohmann::json positional(std::size_t n) {
  const nlohmann::ordered_json manifest = full_manifest();
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [key, value] : manifest.items()) {
    if (array.size() == n) break;
    array.push_back(nlohmann::json::parse(value.dump()));
  }
  return array;
}

nlohmann::json manifest_without(std::initializer_list<const char*> keys) {
  nlohmann::json m = nlohmann::json::parse(full_manifest().dump());
  for (const char* key : keys) m.erase(key);
  return m;
}

std::string error_of(const nlohmann::json& value) {
  auto read = read_segment_manifest_value(value);
  return read ? std::string("(read)") : read.error();
}

TEST(SegmentManifestValue, ObjectAndArrayReadTheSameAndWriteTheRecord) {
  auto object = read_segment_manifest_value(nlohmann::json::parse(full_manifest().dump()));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->programme->layout, common::ChannelLayout::StereoLeftRight);
  EXPECT_EQ(object->producer->ogg_serial, 42u);
  EXPECT_EQ(object->first_sample_position, 18446744073709551615ull);
  EXPECT_EQ(object->retention->audio_ino, 4u);
  ASSERT_TRUE(object->observer_timing.has_value());
  EXPECT_EQ(object->source_lineage->total_frames, 480u);
  EXPECT_EQ(object->completion_clock->monotonic_ns, 5u);
  // Every member present: the record is written in declaration order, byte for byte.
  EXPECT_EQ(compact(*object), full_manifest().dump());

  auto array = read_segment_manifest_value(positional(35));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(compact(*array), compact(*object));
}

TEST(SegmentManifestValue, OptionalKeysLeftOutOfTheObject) {
  auto read = read_segment_manifest_value(
      manifest_without({"programme", "engine_run", "producer", "excluded_concealed_frames",
                        "retention", "observer_timing", "source_lineage", "completion_clock"}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->programme || read->producer || read->excluded_concealed_frames ||
               read->retention || read->observer_timing || read->source_lineage ||
               read->completion_clock);
  EXPECT_EQ(read->engine_run, "");
  // Written again: the programme, the run, the producer and the last three are left out; the
  // excluded count and the retention say null.
  const std::string written = compact(*read);
  EXPECT_TRUE(written.starts_with(R"({"version":6,"segment_id":"seg",)")) << written;
  EXPECT_EQ(written.find("engine_run"), std::string::npos);
  EXPECT_NE(written.find(R"("excluded_concealed_frames":null)"), std::string::npos);
  EXPECT_TRUE(written.ends_with(R"(,"retention":null})")) << written;
}

TEST(SegmentManifestValue, ShortAndLongArrays) {
  auto thirty_two = read_segment_manifest_value(positional(32));
  ASSERT_TRUE(thirty_two) << thirty_two.error();
  EXPECT_FALSE(thirty_two->observer_timing || thirty_two->source_lineage ||
               thirty_two->completion_clock);
  EXPECT_TRUE(thirty_two->retention.has_value());
  EXPECT_EQ(error_of(positional(31)),
            "invalid length 31, expected struct Manifest with 35 elements");
  // The run and the producer may be missing at the end, so the first position refused is 7.
  EXPECT_EQ(error_of(positional(5)), "invalid length 7, expected struct Manifest with 35 elements");
  EXPECT_EQ(error_of(positional(0)), "invalid length 1, expected struct Manifest with 35 elements");
  nlohmann::json thirty_six = positional(35);
  thirty_six.push_back(nullptr);
  EXPECT_EQ(error_of(thirty_six), "invalid length 36, expected fewer elements in array");

  nlohmann::json run_null = positional(35);
  run_null[5] = nullptr;
  EXPECT_EQ(error_of(run_null), "invalid type: null, expected a string");
  nlohmann::json nulls = positional(35);
  for (std::size_t position : {0, 6, 26, 31, 32, 33, 34}) nulls[position] = nullptr;
  auto absent = read_segment_manifest_value(nulls);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(absent->programme || absent->producer || absent->retention);
  nlohmann::json version_null = positional(35);
  version_null[1] = nullptr;
  EXPECT_EQ(error_of(version_null), "invalid type: null, expected u32");
}

TEST(SegmentManifestValue, Refusals) {
  auto with = [](const char* key, const char* value) {
    nlohmann::json m = nlohmann::json::parse(full_manifest().dump());
    m[key] = nlohmann::json::parse(value);
    return m;
  };
  struct Case {
    nlohmann::json value;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, "invalid type: null, expected struct Manifest"},
      {"m", R"(invalid type: string "m", expected struct Manifest)"},
      {manifest_without({"version"}), "missing field `version`"},
      {manifest_without({"sha256", "audio_file"}), "missing field `audio_file`"},
      {with("version", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("frames", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("pcm_epoch", R"("9")"), R"(invalid type: string "9", expected u64)"},
      {with("format", R"("L32")"), "unknown variant `L32`, expected `L16` or `L24`"},
      {with("complete", "1"), "invalid type: integer `1`, expected a boolean"},
      {with("gaps_before", "null"), "invalid type: null, expected a sequence"},
      {with("observer_timing", "5"), "invalid type: integer `5`, expected struct ObserverTiming"},
      {with("programme", R"({"programme_id":"p","label":"","channels":[],"layout":"Mono",)"
                         R"("source_channels":1})"),
       "unknown variant `Mono`, expected one of `mono`, `stereo_left_right`, `lcr`, `quad`, "
       "`surround50`, `surround51`, `surround71`"},
      {with("producer", R"({"origin":"x"})"),
       "unknown variant `x`, expected `public_radio_listener`"},
      {with("retention", R"({"owner":"o"})"), "missing field `completed_unix_ms`"},
      {with("completion_clock", "{}"), "missing field `version`"},
      {with("source_lineage", R"("x")"), R"(invalid type: string "x", expected struct Evidence)"},
      {with("media_kind", R"("pcm")"),
       "unknown field `media_kind`, expected one of `programme`, `version`, `segment_id`, "
       "`audio_file`, `source_id`, `engine_run`, `producer`, `pcm_epoch`, `format`, "
       "`pcm_encoding`, `channels`, `sample_rate`, `first_sample_position`, `first_sequence`, "
       "`first_sequence_frame_offset`, `frames`, `bytes`, `sha256`, `first_block_monotonic_ns`, "
       "`host_observed_unix_ms`, `host_observation_point`, `timing_quality`, `gaps_before`, "
       "`engine_corrections`, `pcm_validity_policy`, `concealed_frames_archived`, "
       "`excluded_concealed_frames`, `capture_point`, `complete`, `namespace_durability`, "
       "`durability`, `retention`, `observer_timing`, `source_lineage`, `completion_clock`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(error_of(c.value), c.error);
  }
  EXPECT_EQ(test_support::text_error<SegmentManifest>(R"({"version":1,"version":2})"),
            "duplicate field `version`");
}

TEST(SegmentManifestProgramme, ParsedValueReader) {
  auto identity = read_programme_identity(nlohmann::json::parse(kProgrammeText));
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(*identity, (common::ProgrammeIdentity{
                           "p", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight, 8}));
  auto positional_identity =
      read_programme_identity(nlohmann::json::parse(R"(["p","",[],"mono",0])"));
  ASSERT_TRUE(positional_identity) << positional_identity.error();
  EXPECT_TRUE(positional_identity->channels.empty());
  EXPECT_EQ(compact(*identity), kProgrammeText);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Identity"},
      {R"(["p","",[],"mono"])", "invalid length 4, expected struct Identity with 5 elements"},
      {R"(["p","",[],"mono",0,1])", "invalid length 6, expected fewer elements in array"},
      {R"({"programme_id":"p","label":"","channels":[],"layout":"mono","source_channels":0,)"
       R"("note":1})",
       "unknown field `note`, expected one of `programme_id`, `label`, `channels`, `layout`, "
       "`source_channels`"},
      {R"({"programme_id":"p","label":"","channels":null,"layout":"mono","source_channels":0})",
       "invalid type: null, expected a sequence"},
      {R"({"programme_id":"p","label":"","channels":[-1],"layout":"mono","source_channels":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"label":"","channels":[],"layout":"mono"})", "missing field `programme_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_programme_identity(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace store
