// The stored document of the local audio endpoints ("schema_version", "revision", "endpoints"),
// the words of an endpoint's direction and the identifier kinds that key a device's hardware
// identity. The endpoints and the identity's values are kept as JSON values here; their records
// come with the endpoints' own reader. Readers are strict: unknown or repeated members refused.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"

namespace audio_io {

struct Saved {
  std::uint32_t schema_version = 0;  // checked by the state store
  std::uint64_t revision = 0;
  std::vector<nlohmann::json> endpoints;
  bool operator==(const Saved&) const = default;
};

enum class Direction : std::uint8_t { Capture, Playback };

enum class IdentifierKind : std::uint8_t {
  Serial,
  UsbVendor,
  UsbProduct,
  PciVendor,
  PciDevice,
  Modalias,
};

std::expected<Saved, std::string> read_saved(std::string_view text);
// "capture" or "playback", as a JSON string.
std::expected<Direction, std::string> read_direction(std::string_view text);
// One of the six identifier names; any other is an unknown variant listing the six.
std::expected<IdentifierKind, std::string> read_identifier_kind(std::string_view name);
// A device's hardware identity: an object keyed by identifier kinds (each at most once).
std::expected<std::map<IdentifierKind, nlohmann::json>, std::string> read_device_identity(
    std::string_view text);

}  // namespace audio_io

template <>
struct common::EnumWords<audio_io::Direction> {
  static constexpr std::string_view name = "Direction";
  static constexpr std::array<std::string_view, 2> words{"capture", "playback"};
};

template <>
struct common::EnumWords<audio_io::IdentifierKind> {
  static constexpr std::string_view name = "IdentifierKind";
  static constexpr std::array<std::string_view, 6> words{"serial",     "usb_vendor", "usb_product",
                                                         "pci_vendor", "pci_device", "modalias"};
};

template <>
struct common::RecordSchema<audio_io::Saved> {
  using S = audio_io::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields = std::make_tuple(
      common::field<&S::schema_version>("schema_version"), common::field<&S::revision>("revision"),
      common::field<&S::endpoints>("endpoints"));
};
