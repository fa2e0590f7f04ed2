// The context of a software source's alarm event (source revision, fetch epoch, the media being
// decoded and the observation time) and the media record tagged by its "codec", read back from
// parsed stored values: null is no context, keys outside either record are skipped, counters
// are canonical decimal strings. Written with the tag first and members in declaration order.
// Beside them, the identity of a source's data when it leaves the node ("identity": a native RTP
// source or a software source, and the run that produced the data), whose software observation
// is read strictly (unknown and repeated members refused).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"

namespace store {

struct OggOpusMedia {
  std::uint32_t serial = 0;  // Ogg logical stream serial number
  bool operator==(const OggOpusMedia&) const = default;
};

struct Mp3Media {
  std::uint32_t rate = 0;  // Hz
  std::uint16_t channels = 0;
  bool operator==(const Mp3Media&) const = default;
};

// The coded stream a software source was decoding, selected by its "codec" ("ogg_opus", "mp3").
struct SoftwareEventMedia {
  using OggOpus = OggOpusMedia;
  using Mp3 = Mp3Media;
  std::variant<OggOpus, Mp3> variant;

  bool operator==(const SoftwareEventMedia&) const = default;
};

struct SoftwareEventContext {
  std::uint64_t source_revision = 0;
  std::uint64_t fetch_epoch = 0;
  SoftwareEventMedia media;
  std::optional<std::uint64_t> observation_ns;

  bool operator==(const SoftwareEventContext&) const = default;
};

// ---------------------------------------------------------------------------------------
// Source identity

// The capture run of a native source that produced the data.
struct NativeObservation {
  std::string engine_run;
  std::uint64_t telemetry_stream_generation = 0;
  std::uint64_t pcm_epoch = 0;

  bool operator==(const NativeObservation&) const = default;
};

// The declaration revision and fetch run of a software source that produced the data.
struct SoftwareObservation {
  std::uint64_t source_revision = 0;
  std::optional<std::uint64_t> runtime_generation;
  std::optional<std::uint64_t> fetch_epoch;

  bool operator==(const SoftwareObservation&) const = default;
};

// Where data comes from, selected by "kind": "native_rtp" or "software_audio". No observation:
// the run was never observed.
struct SourceIdentity {
  struct NativeRtp {
    std::string source_ref;
    std::optional<NativeObservation> observation;
    bool operator==(const NativeRtp&) const = default;
  };
  struct SoftwareAudio {
    std::string source_ref;
    std::optional<SoftwareObservation> observation;
    bool operator==(const SoftwareAudio&) const = default;
  };
  std::variant<NativeRtp, SoftwareAudio> variant;

  bool operator==(const SourceIdentity&) const = default;
};

enum class EventMediaCodec : std::uint8_t { OggOpus, Mp3 };

// Sets the member "identity" of an object value: {"kind","source_ref","observation"}, absent
// observations and counters as null, counters as canonical decimal strings.
void write_source_identity_value(nlohmann::json& map, const SourceIdentity& identity);
// Writes the member "identity" into the object open on w: the same members, in the order kind,
// source_ref, observation; observation members in declaration order.
void write_source_identity_text(common::JsonWriter& w, const SourceIdentity& identity);

// All three members required ("runtime_generation" and "fetch_epoch" may be null), counters
// canonical; unknown and repeated members refused.
std::expected<SoftwareObservation, std::string> read_software_observation(
    const common::JsonNode& n);
std::expected<SoftwareObservation, std::string> read_software_observation(std::string_view text);

// The variant a media record's "codec" selects: exactly "ogg_opus" or "mp3", else an unknown
// variant naming both.
std::expected<EventMediaCodec, std::string> read_event_media_codec(const nlohmann::json& value);
std::expected<EventMediaCodec, std::string> read_event_media_codec(std::string_view text);
// The variant's members from its body; other members are ignored, "serial" and "rate" must fit
// 32 bits and "channels" 16.
std::expected<OggOpusMedia, std::string> read_ogg_opus_media(const common::JsonNode& body);
std::expected<Mp3Media, std::string> read_mp3_media(const common::JsonNode& body);

// null gives none; an object (unknown keys skipped) or an array of three or four values gives
// the record; anything else, or a malformed member, is a read error.
std::expected<std::optional<SoftwareEventContext>, std::string> read_software_event_context(
    const nlohmann::json& value);

// An object whose "codec" (anywhere among its keys) selects the variant, or an array whose first
// element does; the variant's other keys are skipped when unknown. "serial" and "rate" fit 32
// bits, "channels" 16.
std::expected<SoftwareEventMedia, std::string> read_software_event_media(
    const nlohmann::json& value);

}  // namespace store

// Codecs for records that nest these two.
template <>
struct common::JsonCodec<store::SoftwareEventMedia> {
  static ReadStatus read(const JsonNode& n, store::SoftwareEventMedia& out);
  // {"codec":"ogg_opus","serial":S} or {"codec":"mp3","rate":R,"channels":C}
  static void write(JsonWriter& w, const store::SoftwareEventMedia& v);
};

template <>
struct common::JsonCodec<store::SoftwareEventContext> {
  static ReadStatus read(const JsonNode& n, store::SoftwareEventContext& out);
  // All four members in declaration order, counters as strings, an absent time as null.
  static void write(JsonWriter& w, const store::SoftwareEventContext& v);
};
