// IPv4 UDP receive sockets for media and discovery, and the host's usable IPv4 interfaces.
// Every socket is non-blocking and close-on-exec, bound to one interface, and reports the
// destination address of each datagram (IP_PKTINFO). The caller owns a socket only when the
// call succeeds; on every failure path the socket is closed. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

struct msghdr;

namespace common {

// Receive buffers the sockets ask for.
inline constexpr int kMediaReceiveBufferBytes = 2'097'152;
inline constexpr int kDiscoveryReceiveBufferBytes = 262'144;
// The longest interface list given out.
inline constexpr std::size_t kMaxNetworkInterfaces = 256;

// A media receive socket and what its setup achieved.
struct MediaSocket {
  std::uint32_t address = 0;  // the unicast or multicast address bound, network byte order
  std::uint32_t interface_index = 0;
  std::int32_t receive_buffer_bytes = 0;  // as the system reports it after the request
  UniqueFd socket;
  std::uint32_t leg_word = 0;  // the caller's leg settings, copied through
  std::uint8_t leg_flag = 0;
  bool receive_buffer_requested = false;
  bool reuse_address = false;
};

struct NetworkInterface {
  std::string name;  // 1 to 15 bytes
  std::uint32_t index = 0;
  std::uint32_t ipv4 = 0;  // network byte order, not 0.0.0.0
};

// One entry of the system's interface address list.
struct InterfaceAddressEntry {
  std::optional<std::string> name;
  unsigned flags = 0;                 // IFF_ bits
  std::uint32_t index = 0;            // 0 when the name maps to no interface
  std::optional<std::uint32_t> ipv4;  // network byte order; empty for other families
};

// The packet information of one received datagram: the IP header's destination address and the
// arrival interface, from its IP_PKTINFO control message.
struct PacketInfo {
  std::uint32_t destination = 0;  // network byte order
  std::uint32_t interface_index = 0;
};

// What may follow the last whole control message: receivers that only read their own message
// tolerate a tail shorter than a header; the media receive refuses any unexplained byte.
enum class ControlTail : std::uint8_t { Tolerated, Refused };

// The one walk over received control data (Linux sizes: 16-byte headers, 8-byte alignment). Every
// message must be a whole header that fits in what is left; exactly one IP_PKTINFO message of
// CMSG_LEN(sizeof(in_pktinfo)) bytes with a non-zero interface index must be among them; other
// messages are skipped. Nothing when any of that fails.
std::optional<PacketInfo> read_packet_info(const msghdr& message, ControlTail tail);

// The receive side of a multicast socket, in this order: a receive buffer of
// kDiscoveryReceiveBufferBytes, packet information (IP_PKTINFO) and the binding to the
// interface. The first refusal is the error.
IoResult<void> set_multicast_receive_options(int fd, std::uint32_t interface_index);

// Joins a group (network byte order) on the interface, naming both the interface's first IPv4
// address and its index so that two interfaces sharing an address cannot be confused. An
// interface without an IPv4 address is the address-not-available error "selected multicast
// interface has no IPv4 address".
IoResult<void> join_multicast_group(int fd, std::uint32_t group, std::uint32_t interface_index);

// A new AF_INET datagram socket, close-on-exec and non-blocking.
IoResult<UniqueFd> open_nonblocking_udp_socket();

// A socket receiving datagrams for address:port (host byte order port) on the named interface.
// A multicast address is bound as such and its group joined on the interface.
IoResult<MediaSocket> open_media_udp_socket(std::uint32_t address, std::uint16_t port,
                                            std::string_view interface_name, std::uint32_t leg_word,
                                            std::uint8_t leg_flag);

// A socket bound to bind_address:port (network byte order address, host byte order port) on
// the interface, joined to every group in order, receiving no other group.
IoResult<UniqueFd> open_discovery_socket(std::uint32_t interface_index,
                                         std::span<const std::uint32_t> groups, std::uint16_t port,
                                         std::uint32_t bind_address);

// The usable IPv4 interfaces, each listed once with its lowest address, sorted by name.
IoResult<std::vector<NetworkInterface>> list_network_interfaces();

// The IPv4 netmask (network byte order) of the first interface address entry whose address is
// `address` (network byte order); nothing when no entry has that address or it has no netmask.
IoResult<std::optional<std::uint32_t>> interface_netmask(std::uint32_t address);

// The selection rules of list_network_interfaces over an address list already read: IPv4
// entries of named interfaces that are up, with a valid name, index and address.
std::vector<NetworkInterface> select_network_interfaces(
    std::span<const InterfaceAddressEntry> entries);

}  // namespace common
