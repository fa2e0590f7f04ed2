// The destination policy of an HTTP audio source: the addresses its URL's host is pinned to,
// their address family, and the private networks an explicit intranet may use. Its reader
// checks form only; the declaration check ties the policy to the declared URL and refuses every
// inconsistent or non-canonical policy with one sentence. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "http_source/destination.hpp"
#include "http_source/url.hpp"

namespace config {

enum class DestinationScope : std::uint8_t { PublicUnicast, ExplicitIntranet };
enum class AddressFamily : std::uint8_t { Ipv4, Ipv6, Dual };

struct DestinationPolicy {
  std::uint8_t version = 1;
  DestinationScope scope = DestinationScope::PublicUnicast;
  AddressFamily address_family = AddressFamily::Dual;
  std::vector<std::string> pins;       // IP addresses in canonical text
  std::vector<std::string> allowlist;  // networks "address/length" in canonical text

  bool operator==(const DestinationPolicy&) const = default;
};

// Reads the value of "destination_policy": null gives none.
std::expected<std::optional<DestinationPolicy>, common::JsonReadError> read_destination_policy(
    const common::JsonNode& n);

// All five members in member order, compact unless the writer is indented.
void write_destination_policy(common::JsonWriter& w, const DestinationPolicy& policy);

// One allowlist network, or none when the length does not fit the family, the address is an
// IPv4-mapped IPv6 address, or an address bit beyond the length is set.
std::optional<http_source::IpNetwork> allowlist_network(const http_source::IpAddress& address,
                                                        unsigned length);

// The declaration check against the parsed URL and the URL text exactly as declared. Every
// refusal is "invalid HTTP destination policy declaration".
std::expected<void, std::string> validate_destination_policy(const DestinationPolicy& policy,
                                                             const http_source::AudioUrl& url,
                                                             std::string_view url_text);

}  // namespace config

template <>
struct common::EnumWords<config::DestinationScope> {
  static constexpr std::string_view name = "DestinationScope";
  static constexpr std::array<std::string_view, 2> words{"public_unicast", "explicit_intranet"};
};

template <>
struct common::EnumWords<config::AddressFamily> {
  static constexpr std::string_view name = "AddressFamily";
  static constexpr std::array<std::string_view, 3> words{"ipv4", "ipv6", "dual"};
};

template <>
struct common::RecordSchema<config::DestinationPolicy> {
  using P = config::DestinationPolicy;
  static constexpr std::string_view name = "DestinationPolicy";
  static constexpr auto fields =
      std::make_tuple(common::field<&P::version>("version"), common::field<&P::scope>("scope"),
                      common::field<&P::address_family>("address_family"),
                      common::field<&P::pins>("pins"), common::field<&P::allowlist>("allowlist"));
};
