// The WireGuard cloud-setup mode as cloud-setup requests and the cloud-setup store carry it:
// off, this node as the hub, or this node as a client of a hub (tagged by "kind"); the host and
// port of an endpoint that the hub and client variants carry; and the cloud-setup apply request
// kept in the WireGuard operation journal. The hub and client members are read by the
// cloud-setup journal's own readers and held here as parsed. Plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "model/invalidation.hpp"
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

// The apply request: the revisions it was made against are texts the caller judges.
struct CloudSetupRequest {
  std::uint32_t schema_version = 0;
  std::string expected_fleet_revision;
  std::string expected_setup_revision;
  Mode mode;
};

std::expected<Mode, std::string> read_mode(const nlohmann::json& value);
// null refused; an object or the array of the four values.
std::expected<CloudSetupRequest, std::string> read_cloud_setup_request(const nlohmann::json& value);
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

// Keys as the request's member table names them (model::match_setup_request_field).
template <>
struct common::RecordSchema<store::CloudSetupRequest> {
  using R = store::CloudSetupRequest;
  static constexpr const auto& keys = model::kSetupRequestFields;
  static constexpr std::string_view name = "Request";
  static constexpr auto fields = std::make_tuple(
      common::field<&R::schema_version>(keys[0]),
      common::field<&R::expected_fleet_revision>(keys[1]),
      common::field<&R::expected_setup_revision>(keys[2]), common::field<&R::mode>(keys[3]));
};
