// Tags of the stored documents read from parsed values: the two accepted forms, the exact error
// texts of every refusal, the sets themselves, tagged-record tags and the two key tables.
#include "store/tags.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace store {
namespace {

using nlohmann::json;

constexpr const char* kLayouts =
    "one of `mono`, `stereo_left_right`, `lcr`, `quad`, `surround50`, `surround51`, `surround71`";

TEST(PlainTag, StringAndSingleNullMemberObjectReadTheSame) {
  EXPECT_EQ(read_tag<common::ChannelLayout>(json("stereo_left_right")),
            common::ChannelLayout::StereoLeftRight);
  EXPECT_EQ(read_tag<common::ChannelLayout>(json::parse(R"({"stereo_left_right":null})")),
            common::ChannelLayout::StereoLeftRight);
  EXPECT_EQ(read_tag<StorageCondition>(json("recovery_hold")), StorageCondition::RecoveryHold);
  EXPECT_EQ(read_tag<common::RevisionRelation>(json("aligned")), common::RevisionRelation::Aligned);
}

TEST(PlainTag, Refusals) {
  struct Case {
    const char* value;
    std::string error;
  };
  const Case cases[] = {
      {R"({"stereo_left_right":0})", "invalid type: integer `0`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"mono":null,"quad":null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"[\"mono\"]", "invalid type: sequence, expected string or map"},
      {R"("Mono")", std::string("unknown variant `Mono`, expected ") + kLayouts},
      {R"(" mono")", std::string("unknown variant ` mono`, expected ") + kLayouts},
      {R"({"Mono":null})", std::string("unknown variant `Mono`, expected ") + kLayouts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto tag = read_tag<common::ChannelLayout>(json::parse(c.value));
    ASSERT_FALSE(tag);
    EXPECT_EQ(tag.error(), c.error);
  }
}

TEST(PlainTag, ErrorListsTheSetInOrder) {
  auto one = read_tag<LabelScope>(json("recorded"));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "unknown variant `recorded`, expected `recorded_manifest`");
  auto two = read_tag<OutputKind>(json("PCM"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "unknown variant `PCM`, expected `pcm` or `programme_unsupported`");
  auto formats = read_tag<PcmSampleFormat>(json("l16"));
  ASSERT_FALSE(formats);
  EXPECT_EQ(formats.error(), "unknown variant `l16`, expected `L16` or `L24`");
}

// "unknown" is an ordinary member of six sets and a stranger to the others.
template <class E>
bool accepts_unknown() {
  return read_tag<E>(json("unknown")).has_value();
}

TEST(PlainTag, UnknownBelongsToSixSetsOnly) {
  EXPECT_TRUE(accepts_unknown<PtpStatus>());
  EXPECT_TRUE(accepts_unknown<StorageObservationState>());
  EXPECT_TRUE(accepts_unknown<StorageCondition>());
  EXPECT_TRUE(accepts_unknown<AlarmKind>());
  EXPECT_TRUE(accepts_unknown<AlarmState>());
  EXPECT_TRUE(accepts_unknown<common::RevisionRelation>());
  EXPECT_EQ(read_tag<AlarmKind>(json("unknown")), AlarmKind::Unknown);

  EXPECT_FALSE(accepts_unknown<common::ChannelLayout>());
  EXPECT_FALSE(accepts_unknown<LabelScope>());
  EXPECT_FALSE(accepts_unknown<AppendRefusal>());
  EXPECT_FALSE(accepts_unknown<OutputKind>());
  EXPECT_FALSE(accepts_unknown<PcmSampleFormat>());
  EXPECT_FALSE(accepts_unknown<HttpSourceKind>());
  EXPECT_FALSE(accepts_unknown<HttpSourceProfile>());
  EXPECT_FALSE(accepts_unknown<ExportFormat>());
}

template <class E>
void expect_round_trip(std::size_t count) {
  const auto& words = common::EnumWords<E>::words;
  ASSERT_EQ(words.size(), count);
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto tag = read_tag<E>(json(std::string(words[i])));
    ASSERT_TRUE(tag) << words[i];
    EXPECT_EQ(static_cast<std::size_t>(*tag), i);
    std::string out;
    common::StringSink sink(out);
    common::JsonWriter w(sink);
    Tag<E>::write(w, *tag);
    EXPECT_EQ(out, "\"" + std::string(words[i]) + "\"");
  }
}

TEST(PlainTag, EverySetReadsItsTagsAtTheirIndexes) {
  expect_round_trip<LabelScope>(1);
  expect_round_trip<AppendRefusal>(7);
  expect_round_trip<OutputKind>(2);
  expect_round_trip<PcmSampleFormat>(2);
  expect_round_trip<PtpStatus>(7);
  expect_round_trip<StorageObservationState>(5);
  expect_round_trip<StorageCondition>(21);
  expect_round_trip<AlarmKind>(13);
  expect_round_trip<AlarmState>(6);
  expect_round_trip<common::RevisionRelation>(3);
  expect_round_trip<HttpSourceKind>(2);
  expect_round_trip<HttpSourceProfile>(2);
  expect_round_trip<ExportFormat>(10);
  EXPECT_EQ(common::enum_word(AlarmKind::MissingChannel), "missing_channel");
  EXPECT_EQ(common::enum_word(StorageCondition::ObservationClockRegressed),
            "observation_clock_regressed");
  EXPECT_EQ(common::enum_word(HttpSourceProfile::Mpeg1Layer344k1Or48kMonoStereoV1),
            "mpeg1_layer3_44k1_or_48k_mono_stereo_v1");
}

std::expected<TaggedBody, std::string> split(const char* text, const TaggedRecordTags& tags) {
  common::JsonNode node = common::json_node_from_value(json::parse(text));
  auto r = split_tagged_record(node, tags);
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

TEST(TaggedRecord, TagKeySelectsTheKind) {
  auto source = split(R"({"kind":"software_audio","source_ref":"x"})", kSourceTags);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->kind, 1u);
  ASSERT_EQ(source->body.keys.size(), 1u);
  EXPECT_EQ(source->body.keys[0], "source_ref");

  auto age = split(R"(["hours",24])", kStrictAgeTags);
  ASSERT_TRUE(age) << age.error();
  EXPECT_EQ(age->kind, 2u);
  ASSERT_EQ(age->body.items.size(), 1u);
  EXPECT_EQ(age->body.items[0].unsigned_value, 24u);

  auto knowledge = split(R"({"state":"ordered"})", kSourceKnowledgeTags);
  ASSERT_TRUE(knowledge);
  EXPECT_EQ(knowledge->kind, 1u);
}

TEST(TaggedRecord, Refusals) {
  struct Case {
    const char* text;
    const TaggedRecordTags* tags;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":5})", &kSourceTags, "invalid type: integer `5`, expected variant identifier"},
      {R"({"source_ref":"x"})", &kSourceTags, "missing field `kind`"},
      {R"([])", &kSourceTags, "missing field `kind`"},
      {R"("native_rtp")", &kSourceTags,
       R"(invalid type: string "native_rtp", expected internally tagged enum Source)"},
      {R"({"kind":"rtp"})", &kSourceTags,
       "unknown variant `rtp`, expected `native_rtp` or `software_audio`"},
      {R"({"mode":"days"})", &kStrictAgeTags,
       "unknown variant `days`, expected one of `inherit`, `disabled`, `hours`"},
      {R"({"kind":"other"})", &kTimingPolicyTags,
       "unknown variant `other`, expected `st2110_direct_zero_48k_v1`"},
      {R"({"kind":"pcm"})", &kModeTags,
       "unknown variant `pcm`, expected one of `disabled`, `wireguard_hub`, `wireguard_client`"},
      {R"(null)", &kMediaTags, "invalid type: null, expected internally tagged enum Media"},
      {R"({"kind":"sources"})", &kMediaTags,
       "unknown variant `sources`, expected one of `pcm`, `am824_wire`, `original_radio`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = split(c.text, *c.tags);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Only a text can repeat the tag; the second one is refused, never ignored.
  auto node = common::parse_json_node(R"({"kind":"native_rtp","source_ref":"x","kind":"x"})");
  ASSERT_TRUE(node);
  auto twice = split_tagged_record(*node, kSourceTags);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `kind`");
  auto query = split(R"({"kind":"alarms"})", kQueryTags);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->kind, 2u);
}

TEST(KeyTables, FaultSkipsEndpointRefuses) {
  EXPECT_EQ(match_fault_key("administratively_retired"), 0u);
  EXPECT_EQ(match_fault_key("pruned_event_ids"), 11u);
  EXPECT_EQ(match_fault_key("note"), std::nullopt);
  EXPECT_EQ(match_fault_key("Kind"), std::nullopt);

  EXPECT_EQ(match_endpoint_key("host"), 0u);
  EXPECT_EQ(match_endpoint_key("port"), 1u);
  auto bad = match_endpoint_key("note");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown field `note`, expected `host` or `port`");
}

}  // namespace
}  // namespace store
