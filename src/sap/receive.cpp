// Discovery datagram receive. Linux control messages have 16-byte headers and 8-byte alignment;
// the walk goes through CMSG_FIRSTHDR and CMSG_NXTHDR and adds the length checks those macros
// leave out, so a message that claims more than is left refuses the datagram instead of ending
// the walk quietly.
#include "sap/receive.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace sap {

common::IoResult<PacketIdentity> read_packet_identity(const msghdr& message) {
  const auto missing = [] {
    return common::io_failure(common::invalid_data_error(kMissingPacketIdentity));
  };
  const auto* control = static_cast<const unsigned char*>(message.msg_control);
  const std::size_t control_length = message.msg_controllen;
  bool found = false;
  PacketIdentity identity;
  auto* header = CMSG_FIRSTHDR(const_cast<msghdr*>(&message));
  while (header != nullptr) {
    const auto offset =
        static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(header) - control);
    const std::size_t left = control_length - offset;
    if (header->cmsg_len < sizeof(cmsghdr) || header->cmsg_len > left) return missing();
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      if (found || header->cmsg_len != CMSG_LEN(sizeof(in_pktinfo))) return missing();
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      if (info.ipi_ifindex <= 0) return missing();
      identity.destination = info.ipi_addr.s_addr;
      identity.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
      found = true;
    }
    const std::size_t consumed = offset + CMSG_ALIGN(header->cmsg_len);
    header = CMSG_NXTHDR(const_cast<msghdr*>(&message), header);
    // The macro ends the walk when the next header does not fit; room for a header there means
    // a message that claims more than is left.
    if (header == nullptr && consumed < control_length &&
        control_length - consumed >= sizeof(cmsghdr))
      return missing();
  }
  if (!found) return missing();
  return identity;
}

common::IoResult<DiscoveryDatagram> receive_discovery_datagram(int socket,
                                                               std::span<std::uint8_t> buffer) {
  sockaddr_in sender{};
  iovec data{buffer.data(), buffer.size()};
  alignas(cmsghdr) unsigned char control[kDiscoveryControlBytes];
  std::memset(control, 0, sizeof control);
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = ::recvmsg(socket, &message, MSG_DONTWAIT);
  if (received < 0) return common::io_failure(common::IoError::last_os_error());
  if (message.msg_controllen > sizeof control || message.msg_namelen != sizeof sender ||
      sender.sin_family != AF_INET || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
    return common::io_failure(common::invalid_data_error(kInvalidDiscoveryDatagram));
  auto identity = read_packet_identity(message);
  if (!identity) return common::io_failure(std::move(identity.error()));
  DiscoveryDatagram out;
  out.length = static_cast<std::size_t>(received);
  out.source = sender.sin_addr.s_addr;
  out.source_port = ntohs(sender.sin_port);
  out.destination = identity->destination;
  out.interface_index = identity->interface_index;
  return out;
}

}  // namespace sap
