// The context of a software source's alarm event (source revision, fetch epoch, the media being
// decoded and the observation time) read back from a parsed stored value: null is no context,
// keys outside the record are skipped, counters are canonical decimal strings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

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

// The coded stream a software source was decoding, selected by its "codec".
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

}  // namespace store
