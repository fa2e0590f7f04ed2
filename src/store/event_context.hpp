// The context of a software source's alarm event (source revision, fetch epoch, the media being
// decoded and the observation time) and the media record tagged by its "codec", read back from
// parsed stored values: null is no context, keys outside either record are skipped, counters
// are canonical decimal strings. Written with the tag first and members in declaration order.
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
