// Destination policy reader, writer and declaration check. The check refuses with one sentence
// whatever rule failed, so that a refused configuration names the rule family, not the entry.
#include "config/destination_policy.hpp"

#include <charconv>

namespace config {
namespace {

constexpr std::string_view kInvalidPolicy = "invalid HTTP destination policy declaration";

constexpr std::size_t kMaxPins = 16;
constexpr std::size_t kMaxAllowlist = 8;

using http_source::format_ip_address;
using http_source::IpAddress;
using http_source::IpFamily;
using http_source::IpNetwork;
using http_source::parse_ip_address;

// An address text that parses and prints back to itself.
std::optional<IpAddress> canonical_address(std::string_view text) {
  auto address = parse_ip_address(text);
  if (!address || format_ip_address(*address) != text) return std::nullopt;
  return address;
}

// A decimal length 0..255 with an optional "+", as an unsigned 8-bit parse reads it; the
// round trip later refuses the sign and leading zeros.
std::optional<unsigned> parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

bool check_pins(const DestinationPolicy& policy, std::vector<IpAddress>& pins) {
  for (const std::string& text : policy.pins) {
    auto pin = canonical_address(text);
    if (!pin) return false;
    if (pin->family == IpFamily::V4 && policy.address_family == AddressFamily::Ipv6) return false;
    if (pin->family == IpFamily::V6 &&
        (policy.address_family == AddressFamily::Ipv4 || http_source::is_ipv4_mapped(*pin)))
      return false;
    // The port is the same for every pin, so equal socket addresses are equal addresses.
    for (const IpAddress& earlier : pins)
      if (earlier == *pin) return false;
    pins.push_back(*pin);
  }
  return true;
}

bool check_host(const http_source::AudioUrl& url, std::string_view url_text,
                const std::vector<IpAddress>& pins) {
  if (url.host.empty()) return false;
  std::string_view bare = url.host;
  if (bare.starts_with('[')) bare.remove_prefix(1);
  if (bare.ends_with(']')) bare.remove_suffix(1);
  auto literal = parse_ip_address(bare);
  if (!literal) return true;  // a name adds no rule

  const std::size_t separator = url_text.find("://");
  if (separator == std::string_view::npos) return false;
  std::string_view authority = url_text.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The host exactly as printed, then nothing or the effective port in canonical decimal, so
  // that 0x7f.1 or 0177.0.0.1 written for a pinned 127.0.0.1 is refused.
  if (!authority.starts_with(url.host)) return false;
  const std::string_view rest = authority.substr(url.host.size());
  if (!rest.empty() && rest != ":" + std::to_string(url.effective_port())) return false;
  return pins.size() == 1 && pins.front() == *literal;
}

bool check_allowlist(const DestinationPolicy& policy, std::vector<IpNetwork>& networks) {
  for (const std::string& text : policy.allowlist) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    auto address = parse_ip_address(std::string_view(text).substr(0, slash));
    auto length = parse_length(std::string_view(text).substr(slash + 1));
    if (!address || !length) return false;
    if (format_ip_address(*address) + "/" + std::to_string(*length) != text) return false;
    auto network = allowlist_network(*address, *length);
    if (!network) return false;
    for (const IpNetwork& earlier : networks)
      if (earlier == *network) return false;
    bool inside_private = false;
    for (const IpNetwork& p : http_source::private_networks()) {
      if (p.address.family == network->address.family && p.length <= network->length &&
          http_source::network_contains(p, network->address)) {
        inside_private = true;
        break;
      }
    }
    if (!inside_private) return false;
    networks.push_back(*network);
  }
  return true;
}

bool check_scope(const DestinationPolicy& policy, const std::vector<IpAddress>& pins,
                 const std::vector<IpNetwork>& networks) {
  if (policy.scope == DestinationScope::PublicUnicast) return networks.empty();
  if (networks.empty()) return false;
  for (const IpAddress& pin : pins) {
    bool covered = false;
    for (const IpNetwork& network : networks)
      covered = covered || http_source::network_contains(network, pin);
    if (!covered) return false;
  }
  return true;
}

}  // namespace

std::expected<std::optional<DestinationPolicy>, common::JsonReadError> read_destination_policy(
    const common::JsonNode& n) {
  return common::read_json_node<std::optional<DestinationPolicy>>(n);
}

void write_destination_policy(common::JsonWriter& w, const DestinationPolicy& policy) {
  common::write_record(w, policy);
}

std::optional<IpNetwork> allowlist_network(const IpAddress& address, unsigned length) {
  if (length < 1 || length > address.bit_length()) return std::nullopt;
  if (http_source::is_ipv4_mapped(address)) return std::nullopt;
  if (http_source::truncate_address(address, length) != address) return std::nullopt;
  return IpNetwork{address, static_cast<std::uint8_t>(length)};
}

std::expected<void, std::string> validate_destination_policy(const DestinationPolicy& policy,
                                                             const http_source::AudioUrl& url,
                                                             std::string_view url_text) {
  std::vector<IpAddress> pins;
  std::vector<IpNetwork> networks;
  const bool ok = policy.version == 1 && !policy.pins.empty() && policy.pins.size() <= kMaxPins &&
                  policy.allowlist.size() <= kMaxAllowlist && url.effective_port() != 0 &&
                  check_pins(policy, pins) && check_host(url, url_text, pins) &&
                  check_allowlist(policy, networks) && check_scope(policy, pins, networks);
  if (!ok) return std::unexpected(std::string(kInvalidPolicy));
  return {};
}

}  // namespace config
