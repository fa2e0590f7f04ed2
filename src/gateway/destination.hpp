// Where a gateway plan sends an aggregated stream: the destination's identity and label, its
// IPv4 address, port and media interface, its RTP payload type, SSRC and packet size, the path
// MTU (1500 unless given) and the media it carries (PCM or transparent AES3, tagged by "kind").
// Read strictly (unknown, repeated and missing members refused); the two media variants' members
// are read by their own readers and held here as parsed. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "config/source.hpp"
#include "store/tags.hpp"

namespace gateway {

inline constexpr std::uint16_t kDefaultPathMtu = 1500;

inline constexpr std::array<std::string_view, 2> kMediaDescriptorTagList{"pcm", "aes3_transparent"};
inline constexpr store::TaggedRecordTags kMediaDescriptorTags{"MediaDescriptor", "kind",
                                                              kMediaDescriptorTagList};

// "pcm" (channels, sample_format, rate_hz, wire_encoding) or "aes3_transparent" (wire_encoding,
// carrier_rate_hz, subframes, content), the members held for the variant's reader.
struct MediaDescriptor {
  using Pcm = store::VariantBody;
  using Aes3Transparent = store::VariantBody;
  std::variant<Pcm, Aes3Transparent> variant;
};

struct Destination {
  std::string id;
  std::string node_id;
  std::string label;
  bool enabled = false;
  config::Ipv4Address address;
  std::uint16_t port = 0;
  std::string media_interface;
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;
  std::uint32_t samples_per_packet = 0;
  std::uint16_t path_mtu = kDefaultPathMtu;
  MediaDescriptor media;
};

std::expected<Destination, std::string> read_destination(const nlohmann::json& value);
std::expected<MediaDescriptor, std::string> read_media_descriptor(const nlohmann::json& value);

}  // namespace gateway

template <>
struct common::JsonCodec<gateway::MediaDescriptor> {
  static ReadStatus read(const JsonNode& n, gateway::MediaDescriptor& out) {
    return store::read_tagged_variant(n, gateway::kMediaDescriptorTags, out.variant);
  }
  static void write(JsonWriter& w, const gateway::MediaDescriptor& v) {
    store::write_tagged_variant(w, gateway::kMediaDescriptorTags, v.variant);
  }
};

template <>
struct common::RecordSchema<gateway::Destination> {
  using D = gateway::Destination;
  static constexpr std::string_view name = "Destination";
  static constexpr auto fields = std::make_tuple(
      common::field<&D::id>("id"), common::field<&D::node_id>("node_id"),
      common::field<&D::label>("label"), common::field<&D::enabled>("enabled"),
      common::field<&D::address>("address"), common::field<&D::port>("port"),
      common::field<&D::media_interface>("media_interface"),
      common::field<&D::payload_type>("payload_type"), common::field<&D::ssrc>("ssrc"),
      common::field<&D::samples_per_packet>("samples_per_packet"),
      common::field<&D::path_mtu>("path_mtu", common::Presence::Defaulted),
      common::field<&D::media>("media"));
};
