// Records nested in archive records: the source profile of a producer identity (the configured
// source and the configuration revision that produced a piece of archived media), the media of an
// archive listing row, tagged by "kind" (PCM, raw AM824 words or an original radio extent, each
// with its own members; counters travel as decimal texts kept unparsed), the media identity
// of a software radio producer (tagged by "codec") and the software producer of decoded PCM that a
// segment manifest names. Integers are JSON numbers; readers check form and widths only, the
// producer's identity rules are applied by its users. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "store/tags.hpp"

namespace store {

struct SourceProfile {
  std::string source_id;
  std::uint64_t config_revision = 0;

  bool operator==(const SourceProfile&) const = default;
};

// Where the PCM of a segment was taken: from the native network receiver or decoded by a
// software source listener.
enum class PcmOrigin : std::uint8_t { NativeReceiver, SoftwareListener };
// Why audio is missing before a segment, in index order.
enum class GapReason : std::uint8_t {
  MissingOrDroppedPcm,
  UncommittedOrMissingPcm,
  RunOrEpochChanged,
  SamplePositionRegressed,
  PreviousArchiveWriteFailed,
  BlockSequenceDiscontinuity,
  FormatOrChannelsChanged,
  SampleRateChanged,
  EngineDiscontinuityFlag,
};
enum class RadioCodec : std::uint8_t { OggOpus, Mp3 };
enum class RadioEndReason : std::uint8_t {
  ExtentLimit,
  Stop,
  Disconnect,
  EndOfStream,
  EpochChanged
};
// The dependencies of a radio extent's units are never resolved by the archive.
enum class RadioDependencies : std::uint8_t { Unresolved };

// A gap before a segment as a media description lists it; frames is a decimal counter text, none
// when the length is not known. Both keys are required.
struct MediaGap {
  GapReason reason = GapReason::MissingOrDroppedPcm;
  std::optional<std::string> frames;

  bool operator==(const MediaGap&) const = default;
};

// Counters are decimal texts formatted by the row builder and kept unparsed here.
struct PcmMedia {
  PcmOrigin origin = PcmOrigin::NativeReceiver;
  PcmSampleFormat format = PcmSampleFormat::L16;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::string frames;
  std::vector<MediaGap> gaps_before;

  bool operator==(const PcmMedia&) const = default;
};

struct Am824WireMedia {
  std::uint16_t physical_channels = 0;
  std::uint32_t wire_frame_rate = 0;
  std::string wire_frames;
  std::string data_records;
  std::string event_records;
  std::string known_archive_missing_frames;
  std::string known_transport_missing_frames;
  std::string unknown_boundaries;

  bool operator==(const Am824WireMedia&) const = default;
};

struct OriginalRadioMedia {
  RadioCodec codec = RadioCodec::OggOpus;
  std::uint32_t declared_sample_rate = 0;
  std::uint16_t declared_channels = 0;
  std::string original_bytes;
  std::string units;
  RadioEndReason end_reason = RadioEndReason::ExtentLimit;
  RadioDependencies dependencies = RadioDependencies::Unresolved;

  bool operator==(const OriginalRadioMedia&) const = default;
};

// What one archived segment holds, tagged by "kind": "pcm", "am824_wire" or "original_radio".
// The tag may stand anywhere among the members; it is written first.
struct SegmentMedia {
  using Pcm = PcmMedia;
  using Am824Wire = Am824WireMedia;
  using OriginalRadio = OriginalRadioMedia;
  std::variant<Pcm, Am824Wire, OriginalRadio> variant;

  bool operator==(const SegmentMedia&) const = default;
};

// What a software radio producer delivers: Ogg Opus with its bitstream serial, or MP3.
struct OggOpusIdentity {
  std::uint32_t serial = 0;

  bool operator==(const OggOpusIdentity&) const = default;
};
struct Mp3Identity {
  std::uint32_t rate = 0;  // Hz
  std::uint16_t channels = 0;

  bool operator==(const Mp3Identity&) const = default;
};

// {"codec":"ogg_opus","serial":N} or {"codec":"mp3","rate":N,"channels":N}; the tag may stand
// anywhere among the keys, a member of the other variant is an unknown field.
struct MediaIdentity {
  using OggOpus = OggOpusIdentity;
  using Mp3 = Mp3Identity;
  std::variant<OggOpus, Mp3> variant;

  bool operator==(const MediaIdentity&) const = default;
};

// The only kind of software producer.
enum class ProducerOrigin : std::uint8_t { PublicRadioListener };

// The producer of a segment's decoded PCM when it comes from a software radio source. An Ogg
// source names its serial, an MP3 source its media; which one, and the run id, are checked by the
// producer's users, not here.
struct SoftwareProducer {
  ProducerOrigin origin = ProducerOrigin::PublicRadioListener;
  std::string producer_run_id;
  std::uint64_t source_revision = 0;
  std::uint64_t fetch_epoch = 0;
  std::optional<std::uint32_t> ogg_serial;  // missing or null: none; written only when present
  std::optional<MediaIdentity> media;       // likewise
  std::string sample_position_basis;
  std::string observation_semantics;

  bool operator==(const SoftwareProducer&) const = default;
};

std::expected<SourceProfile, std::string> read_source_profile(const nlohmann::json& value);
std::expected<MediaIdentity, std::string> read_media_identity(const nlohmann::json& value);
// null is no producer; an object or the array of the eight values is the record.
std::expected<std::optional<SoftwareProducer>, std::string> read_software_producer(
    const nlohmann::json& value);
std::expected<SegmentMedia, std::string> read_segment_media(const nlohmann::json& value);

}  // namespace store

template <>
struct common::RecordSchema<store::SourceProfile> {
  static constexpr std::string_view name = "SourceProfile";
  static constexpr auto fields =
      std::make_tuple(common::field<&store::SourceProfile::source_id>("source_id"),
                      common::field<&store::SourceProfile::config_revision>("config_revision"));
};

template <>
struct common::EnumWords<store::PcmOrigin> {
  static constexpr std::string_view name = "PcmOrigin";
  static constexpr std::array<std::string_view, 2> words{"native_receiver", "software_listener"};
};
template <>
struct common::EnumWords<store::GapReason> {
  static constexpr std::string_view name = "GapReason";
  static constexpr std::array<std::string_view, 9> words{
      "missing_or_dropped_pcm",     "uncommitted_or_missing_pcm",    "run_or_epoch_changed",
      "sample_position_regressed",  "previous_archive_write_failed", "block_sequence_discontinuity",
      "format_or_channels_changed", "sample_rate_changed",           "engine_discontinuity_flag"};
};
template <>
struct common::EnumWords<store::RadioCodec> {
  static constexpr std::string_view name = "RadioCodec";
  static constexpr std::array<std::string_view, 2> words{"ogg_opus", "mp3"};
};
template <>
struct common::EnumWords<store::RadioEndReason> {
  static constexpr std::string_view name = "RadioEndReason";
  static constexpr std::array<std::string_view, 5> words{"extent_limit", "stop", "disconnect",
                                                         "end_of_stream", "epoch_changed"};
};
template <>
struct common::EnumWords<store::RadioDependencies> {
  static constexpr std::string_view name = "RadioDependencies";
  static constexpr std::array<std::string_view, 1> words{"unresolved"};
};

template <>
struct common::RecordSchema<store::MediaGap> {
  static constexpr std::string_view name = "Gap";
  static constexpr auto fields = std::make_tuple(
      common::field<&store::MediaGap::reason>("reason"),
      common::field<&store::MediaGap::frames>("frames", common::Presence::Nullable));
};

template <>
struct common::RecordSchema<store::PcmMedia> {
  using P = store::PcmMedia;
  static constexpr std::string_view name = "Media::Pcm";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields = std::make_tuple(
      common::field<&P::origin>("origin"), common::field<&P::format>("format"),
      common::field<&P::channels>("channels"), common::field<&P::sample_rate>("sample_rate"),
      common::field<&P::frames>("frames"), common::field<&P::gaps_before>("gaps_before"));
};

template <>
struct common::RecordSchema<store::Am824WireMedia> {
  using A = store::Am824WireMedia;
  static constexpr std::string_view name = "Media::Am824Wire";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields = std::make_tuple(
      common::field<&A::physical_channels>("physical_channels"),
      common::field<&A::wire_frame_rate>("wire_frame_rate"),
      common::field<&A::wire_frames>("wire_frames"),
      common::field<&A::data_records>("data_records"),
      common::field<&A::event_records>("event_records"),
      common::field<&A::known_archive_missing_frames>("known_archive_missing_frames"),
      common::field<&A::known_transport_missing_frames>("known_transport_missing_frames"),
      common::field<&A::unknown_boundaries>("unknown_boundaries"));
};

template <>
struct common::RecordSchema<store::OriginalRadioMedia> {
  using R = store::OriginalRadioMedia;
  static constexpr std::string_view name = "Media::OriginalRadio";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields = std::make_tuple(
      common::field<&R::codec>("codec"),
      common::field<&R::declared_sample_rate>("declared_sample_rate"),
      common::field<&R::declared_channels>("declared_channels"),
      common::field<&R::original_bytes>("original_bytes"), common::field<&R::units>("units"),
      common::field<&R::end_reason>("end_reason"), common::field<&R::dependencies>("dependencies"));
};

template <>
struct common::JsonCodec<store::SegmentMedia> {
  static ReadStatus read(const JsonNode& n, store::SegmentMedia& out) {
    return store::read_tagged_variant(n, store::kMediaTags, out.variant);
  }
  static void write(JsonWriter& w, const store::SegmentMedia& v) {
    store::write_tagged_variant(w, store::kMediaTags, v.variant);
  }
};

namespace store {
inline constexpr std::array<std::string_view, 2> kMediaIdentityTagList{"ogg_opus", "mp3"};
inline constexpr TaggedRecordTags kMediaIdentityTags{"MediaIdentity", "codec",
                                                     kMediaIdentityTagList};
}  // namespace store

template <>
struct common::RecordSchema<store::OggOpusIdentity> {
  static constexpr std::string_view name = "MediaIdentity::OggOpus";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields =
      std::make_tuple(common::field<&store::OggOpusIdentity::serial>("serial"));
};

template <>
struct common::RecordSchema<store::Mp3Identity> {
  static constexpr std::string_view name = "MediaIdentity::Mp3";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields =
      std::make_tuple(common::field<&store::Mp3Identity::rate>("rate"),
                      common::field<&store::Mp3Identity::channels>("channels"));
};

template <>
struct common::JsonCodec<store::MediaIdentity> {
  static ReadStatus read(const JsonNode& n, store::MediaIdentity& out) {
    return store::read_tagged_variant(n, store::kMediaIdentityTags, out.variant);
  }
  static void write(JsonWriter& w, const store::MediaIdentity& v) {
    store::write_tagged_variant(w, store::kMediaIdentityTags, v.variant);
  }
};

// "public_radio_listener", as a string or as {"public_radio_listener":null}.
template <>
struct common::EnumWords<store::ProducerOrigin> {
  static constexpr std::string_view name = "ProducerOrigin";
  static constexpr std::array<std::string_view, 1> words{"public_radio_listener"};
};

template <>
struct common::RecordSchema<store::SoftwareProducer> {
  using P = store::SoftwareProducer;
  static constexpr auto O = common::Presence::Omitted;
  static constexpr std::string_view name = "SoftwareProducer";
  static constexpr auto fields = std::make_tuple(
      common::field<&P::origin>("origin"), common::field<&P::producer_run_id>("producer_run_id"),
      common::field<&P::source_revision>("source_revision"),
      common::field<&P::fetch_epoch>("fetch_epoch"), common::field<&P::ogg_serial>("ogg_serial", O),
      common::field<&P::media>("media", O),
      common::field<&P::sample_position_basis>("sample_position_basis"),
      common::field<&P::observation_semantics>("observation_semantics"));
};
