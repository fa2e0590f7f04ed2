// IP address texts and networks of HTTP destinations. Parsing uses the C library's strict
// presentation parser (four decimal parts for IPv4); canonical printing is ours, so that the
// round trip "parse, print, compare" decides whether a declared text is canonical.
#include "http_source/destination.hpp"

#include <arpa/inet.h>

#include <string>

#include <fmt/format.h>

namespace http_source {

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string; longer texts are no address anyway.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string terminated(text);
  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    address.family = IpFamily::V4;
    if (::inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) != 1) return std::nullopt;
    return address;
  }
  address.family = IpFamily::V6;
  if (::inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) != 1) return std::nullopt;
  return address;
}

std::string format_ipv6_groups(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The first longest run of zero groups, compressed only when it is two groups or longer.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  if (best_length < 2) best_start = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

bool is_ipv4_mapped(const IpAddress& address) {
  if (address.family != IpFamily::V6) return false;
  for (std::size_t i = 0; i < 10; ++i)
    if (address.bytes[i] != 0) return false;
  return address.bytes[10] == 0xff && address.bytes[11] == 0xff;
}

std::string format_ip_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == IpFamily::V4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  if (is_ipv4_mapped(address)) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  return format_ipv6_groups(address.bytes);
}

IpAddress truncate_address(const IpAddress& address, unsigned length) {
  IpAddress out = address;
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    const unsigned first_bit = static_cast<unsigned>(i) * 8;
    if (first_bit >= length) {
      out.bytes[i] = 0;
    } else if (first_bit + 8 > length) {
      const unsigned keep = length - first_bit;
      out.bytes[i] &= static_cast<std::uint8_t>(0xff << (8 - keep));
    }
  }
  return out;
}

bool network_contains(const IpNetwork& network, const IpAddress& address) {
  return network.address.family == address.family &&
         truncate_address(address, network.length) == network.address;
}

const std::array<IpNetwork, 4>& private_networks() {
  // Parsed from their fixed texts once; these inputs cannot fail.
  static const std::array<IpNetwork, 4> networks = [] {
    auto net = [](std::string_view text, std::uint8_t length) {
      return IpNetwork{*parse_ip_address(text), length};
    };
    return std::array<IpNetwork, 4>{net("10.0.0.0", 8), net("172.16.0.0", 12),
                                    net("192.168.0.0", 16), net("fc00::", 7)};
  }();
  return networks;
}

}  // namespace http_source
