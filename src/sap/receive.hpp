// The non-blocking receive of one discovery datagram (SAP, multicast DNS, PTP observation) with
// its packet identity: the sender, the destination address of the IP header and the arrival
// interface, read from the IP_PKTINFO control message. A datagram that does not fit the caller's
// buffer, or whose identity cannot be read, is refused whole: nothing is ever cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"

struct msghdr;

namespace sap {

inline constexpr std::string_view kInvalidDiscoveryDatagram = "invalid discovery datagram";
inline constexpr std::string_view kMissingPacketIdentity = "missing discovery packet identity";

// The control buffer every discovery receive offers the kernel.
inline constexpr std::size_t kDiscoveryControlBytes = 128;

// Where a datagram came from and how it arrived.
struct PacketIdentity {
  std::uint32_t destination = 0;  // the IP header's destination, network byte order
  std::uint32_t interface_index = 0;
};

struct DiscoveryDatagram {
  std::size_t length = 0;         // bytes written into the caller's buffer
  std::uint32_t source = 0;       // network byte order
  std::uint16_t source_port = 0;  // host byte order
  std::uint32_t destination = 0;  // network byte order
  std::uint32_t interface_index = 0;
};

// The packet identity in the control data of a received message: every control message must be
// a whole header that fits in what is left, and exactly one IP_PKTINFO message of
// CMSG_LEN(sizeof(in_pktinfo)) bytes with a non-zero interface index must be among them; other
// messages are skipped. Anything else is the invalid-data error kMissingPacketIdentity.
common::IoResult<PacketIdentity> read_packet_identity(const msghdr& message);

// One datagram from a non-blocking IPv4 socket with IP_PKTINFO enabled. System errors come back
// unchanged (would-block and interrupted included); a datagram or control data that was
// truncated, a sender that is not IPv4 or control data longer than offered is the invalid-data
// error kInvalidDiscoveryDatagram; an unreadable identity is kMissingPacketIdentity.
common::IoResult<DiscoveryDatagram> receive_discovery_datagram(int socket,
                                                               std::span<std::uint8_t> buffer);

}  // namespace sap
