// Network destinations of HTTP audio sources: IP addresses in their canonical text, networks of
// an address and a prefix length, and the fixed private networks an explicit intranet may be
// declared inside. Addresses are plain values; nothing here keeps state or touches the network.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http_source {

enum class IpFamily : std::uint8_t { V4, V6 };

// An IPv4 address uses the first four bytes; the others stay zero, so that == compares the
// family and the address bytes only.
struct IpAddress {
  IpFamily family = IpFamily::V4;
  std::array<std::uint8_t, 16> bytes{};

  bool operator==(const IpAddress&) const = default;
  std::size_t size() const { return family == IpFamily::V4 ? 4 : 16; }
  unsigned bit_length() const { return family == IpFamily::V4 ? 32 : 128; }
};

struct IpNetwork {
  IpAddress address;
  std::uint8_t length = 0;

  bool operator==(const IpNetwork&) const = default;
};

// A dotted-quad IPv4 text or an IPv6 text (hexadecimal groups of either case, one "::", an
// optional dotted IPv4 tail); nothing else, no surrounding blanks.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The canonical text: dotted decimal without leading zeros for IPv4; for IPv6 lower-case groups
// without leading zeros, the first longest run of two or more zero groups as "::", and the
// dotted tail for IPv4-mapped addresses (::ffff:a.b.c.d) only.
std::string format_ip_address(const IpAddress& address);

// IPv6 groups in the same compressed form, never with a dotted tail (how URL hosts print).
std::string format_ipv6_groups(const std::array<std::uint8_t, 16>& bytes);

// The first 80 bits zero and the next 16 all ones.
bool is_ipv4_mapped(const IpAddress& address);

// The address with every bit beyond the first `length` bits cleared.
IpAddress truncate_address(const IpAddress& address, unsigned length);

// Whether the address lies inside the network: same family and equal under the network's length.
bool network_contains(const IpNetwork& network, const IpAddress& address);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7, in this order.
const std::array<IpNetwork, 4>& private_networks();

}  // namespace http_source
