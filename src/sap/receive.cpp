// Discovery datagram receive. The control data goes through the shared walk of common/net, which
// refuses a message that claims more than is left instead of ending the walk quietly.
#include "sap/receive.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/net.hpp"

namespace sap {

common::IoResult<PacketIdentity> read_packet_identity(const msghdr& message) {
  auto info = common::read_packet_info(message, common::ControlTail::Tolerated);
  if (!info) return common::io_failure(common::invalid_data_error(kMissingPacketIdentity));
  return PacketIdentity{info->destination, info->interface_index};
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
