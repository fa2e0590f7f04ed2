// Records nested in archive records: the source profile of a producer identity (the configured
// source and the configuration revision that produced a piece of archived media), the media of an
// archive listing row, tagged by "kind" (its three descriptions are read by their formats' own
// readers; this reader selects the kind and holds the other members for them), the media identity
// of a software radio producer (tagged by "codec") and the software producer of decoded PCM that a
// segment manifest names. Integers are JSON numbers; readers check form and widths only, the
// producer's identity rules are applied by its users. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "store/tags.hpp"

namespace store {

struct SourceProfile {
  std::string source_id;
  std::uint64_t config_revision = 0;

  bool operator==(const SourceProfile&) const = default;
};

// "pcm", "am824_wire" or "original_radio", with the variant's members held for its reader.
struct SegmentMedia {
  using Pcm = VariantBody;
  using Am824Wire = VariantBody;
  using OriginalRadio = VariantBody;
  std::variant<Pcm, Am824Wire, OriginalRadio> variant;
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
