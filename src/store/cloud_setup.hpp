// The WireGuard cloud-setup mode as cloud-setup requests and the cloud-setup store carry it:
// off, this node as the hub, or this node as a client of a hub (tagged by "kind"); and the host
// and port of an endpoint that the hub and client variants carry. The hub and client members are
// read by the cloud-setup journal's own readers and held here as parsed. Plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "store/tags.hpp"

namespace store {

struct ModeDisabled {
  bool operator==(const ModeDisabled&) const = default;
};

// "disabled" (no further key), "wireguard_hub" or "wireguard_client".
struct Mode {
  using Disabled = ModeDisabled;
  using WireguardHub = VariantBody;
  using WireguardClient = VariantBody;
  std::variant<Disabled, WireguardHub, WireguardClient> variant;
};

struct Endpoint {
  std::string host;  // not checked here
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

std::expected<Mode, std::string> read_mode(const nlohmann::json& value);
// For the variant readers, on the held value of an endpoint key.
std::expected<Endpoint, common::JsonReadError> read_endpoint(const common::JsonNode& value);

}  // namespace store

template <>
struct common::RecordSchema<store::ModeDisabled> {
  static constexpr std::string_view name = "Mode::Disabled";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields = std::make_tuple();
};

template <>
struct common::JsonCodec<store::Mode> {
  static ReadStatus read(const JsonNode& n, store::Mode& out) {
    return store::read_tagged_variant(n, store::kModeTags, out.variant);
  }
  static void write(JsonWriter& w, const store::Mode& v) {
    store::write_tagged_variant(w, store::kModeTags, v.variant);
  }
};

template <>
struct common::RecordSchema<store::Endpoint> {
  static constexpr std::string_view name = "Endpoint";
  static constexpr auto fields =
      std::make_tuple(common::field<&store::Endpoint::host>(store::kEndpointKeys[0]),
                      common::field<&store::Endpoint::port>(store::kEndpointKeys[1]));
};
