// The PTP multicast sockets. The direct attempt and the service's sockets meet in one verify,
// so the capture owner never sees where a socket came from; every path that fails after
// sockets exist closes all of them, because the set's descriptors are owned from the start.
#include "ptp/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <limits>

#include "common/net.hpp"
#include "platform/sockets.hpp"
#include "ptp_socket_service.h"
#include "sap/receive.hpp"

namespace ptp {

namespace {

// The two groups in network byte order, as the service's table spells them.
constexpr std::uint32_t kPrimaryGroup =
    std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{224, 0, 1, 129});
constexpr std::uint32_t kPeerGroup =
    std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{224, 0, 0, 107});

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

std::unexpected<common::IoError> invalid_scope() {
  return common::io_failure(common::invalid_data_error(kInvalidPtpSocketScope));
}

// A service status as the error the caller sees: the number's kind, the prefix and the
// system's text for the number.
common::IoError service_error(std::int32_t status) {
  return common::IoError(
      common::io_error_kind_from_errno(status),
      std::string(kPtpSocketServicePrefix) + common::IoError::from_errno(status).message());
}

// An integer socket option: empty when the reading is not exactly 4 bytes.
common::IoResult<std::optional<int>> read_int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0)
    return common::io_failure(common::IoError::last_os_error());
  if (length != sizeof value) return std::nullopt;
  return value;
}

// Whether an integer option reads exactly `expected`; a failing read is its error.
common::IoResult<bool> option_is(int fd, int level, int name, int expected) {
  auto value = read_int_option(fd, level, name);
  if (!value) return common::io_failure(std::move(value.error()));
  return value->has_value() && **value == expected;
}

// The checks of one socket of the set; its verified local port, or the error.
common::IoResult<std::uint16_t> verify_socket(int fd, std::size_t index,
                                              std::uint32_t interface_index) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return common::io_failure(common::IoError::last_os_error());
  if (storage.ss_family != AF_INET || length != sizeof(sockaddr_in)) return invalid_scope();
  const auto* local = reinterpret_cast<const sockaddr_in*>(&storage);
  const std::uint16_t port = ntohs(local->sin_port);
  if (port == 0 || local->sin_addr.s_addr != multicast_group(index) ||
      port != multicast_port(index))
    return invalid_scope();

  auto datagram = option_is(fd, SOL_SOCKET, SO_TYPE, SOCK_DGRAM);
  if (!datagram) return common::io_failure(std::move(datagram.error()));
  if (!*datagram) return invalid_scope();
  auto bound = platform::bound_interface_index(fd);
  if (!bound) return common::io_failure(std::move(bound.error()));
  if (!*bound || **bound != interface_index) return invalid_scope();
  auto packet_info = option_is(fd, IPPROTO_IP, IP_PKTINFO, 1);
  if (!packet_info) return common::io_failure(std::move(packet_info.error()));
  if (!*packet_info) return invalid_scope();

  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0)
    return invalid_scope();
  if (errno != ENOTCONN) return common::io_failure(common::IoError::last_os_error());

  const int descriptor_flags = ::fcntl(fd, F_GETFD);
  if (descriptor_flags < 0) return common::io_failure(common::IoError::last_os_error());
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0) return common::io_failure(common::IoError::last_os_error());
  if ((descriptor_flags & FD_CLOEXEC) == 0 || (status_flags & O_NONBLOCK) == 0)
    return invalid_scope();
  return port;
}

// Discards what a socket queued before it was finished. The service's sockets are bound
// before they are limited to the interface and before packet information is on, so anything
// already queued may come from any interface and carries no identity.
common::IoResult<void> discard_queued_datagrams(int fd) {
  char byte = 0;
  for (;;) {
    if (::recv(fd, &byte, sizeof byte, MSG_DONTWAIT) >= 0 || errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return common::io_failure(common::IoError::last_os_error());
  }
}

// What the service leaves to the server: non-blocking mode, the receive options, the group
// filter and the membership, socket by socket. Between the filter and the membership nothing
// can arrive, so what was queued before is dropped there.
common::IoResult<PtpSocketSet> finish_service_sockets(
    std::array<common::UniqueFd, kPtpSocketCount> descriptors, std::uint32_t interface_index) {
  if (interface_index == 0) return invalid_scope();
  for (std::size_t i = 0; i < kPtpSocketCount; ++i) {
    const int fd = descriptors[i].get();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
      return common::io_failure(common::IoError::last_os_error());
    if (auto r = common::set_multicast_receive_options(fd, interface_index); !r)
      return common::io_failure(std::move(r.error()));
    if (auto r = platform::receive_joined_groups_only(fd); !r)
      return common::io_failure(std::move(r.error()));
    if (auto r = discard_queued_datagrams(fd); !r) return common::io_failure(std::move(r.error()));
    if (auto r = common::join_multicast_group(fd, multicast_group(i), interface_index); !r)
      return common::io_failure(std::move(r.error()));
  }
  return verify_ptp_sockets(std::move(descriptors), interface_index);
}

// The uptime clock right after a receive, in nanoseconds, never 0.
common::IoResult<std::uint64_t> observation_time(common::ClockSource& clocks) {
  timespec now{};
  if (clocks.read(common::ClockId::Uptime, &now) != 0)
    return common::io_failure(common::IoError::last_os_error());
  if (now.tv_sec < 0 || now.tv_nsec < 0 || now.tv_nsec >= kNanosecondsPerSecond)
    return common::io_failure(common::invalid_data_error(kPtpObservationClockInvalid));
  const std::int64_t seconds = now.tv_sec;
  const std::int64_t nanoseconds = now.tv_nsec;
  if (seconds > (std::numeric_limits<std::int64_t>::max() - nanoseconds) / kNanosecondsPerSecond)
    return common::io_failure(common::invalid_data_error(kPtpObservationClockOverflow));
  const std::int64_t total = seconds * kNanosecondsPerSecond + nanoseconds;
  if (total == 0)
    return common::io_failure(common::invalid_data_error(kPtpObservationClockOverflow));
  return static_cast<std::uint64_t>(total);
}

}  // namespace

std::uint32_t multicast_group(std::size_t index) {
  return index < 2 ? kPrimaryGroup : kPeerGroup;
}

std::uint16_t multicast_port(std::size_t index) {
  return ::ptp_socket_port(static_cast<unsigned>(index));
}

common::IoResult<PtpSocketSet> verify_ptp_sockets(
    std::array<common::UniqueFd, kPtpSocketCount> descriptors, std::uint32_t interface_index) {
  if (interface_index == 0) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(descriptors[0].get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
      return common::io_failure(common::IoError::last_os_error());
    return invalid_scope();
  }
  PtpSocketSet set;
  for (std::size_t i = 0; i < kPtpSocketCount; ++i) {
    auto port = verify_socket(descriptors[i].get(), i, interface_index);
    if (!port) return common::io_failure(std::move(port.error()));
    // The event and general socket of a group must not share a port.
    if (i % 2 == 1 && *port == set.ports[i - 1]) return invalid_scope();
    set.ports[i] = *port;
  }
  set.descriptors = std::move(descriptors);
  set.interface_index = interface_index;
  return set;
}

common::IoResult<PtpSocketSet> open_own_ptp_sockets(std::uint32_t interface_index) {
  std::array<common::UniqueFd, kPtpSocketCount> descriptors;
  for (std::size_t i = 0; i < kPtpSocketCount; ++i) {
    const std::uint32_t group = multicast_group(i);
    // Bound to the group itself: the socket receives that group's datagrams only.
    auto opened = common::open_discovery_socket(interface_index, std::span(&group, 1),
                                                multicast_port(i), group);
    if (!opened) return common::io_failure(std::move(opened.error()));
    descriptors[i] = std::move(*opened);
  }
  return verify_ptp_sockets(std::move(descriptors), interface_index);
}

common::IoResult<PtpSocketSet> open_ptp_sockets(std::uint32_t interface_index,
                                                const std::string& service_path) {
  auto own = open_own_ptp_sockets(interface_index);
  if (own || own.error().raw_os_error() != EACCES) return own;
  std::int32_t received[kPtpSocketCount];
  const std::int32_t status = ::request_ptp_sockets_at(service_path.c_str(), received);
  if (status != 0) return common::io_failure(service_error(status));
  std::array<common::UniqueFd, kPtpSocketCount> descriptors;
  for (std::size_t i = 0; i < kPtpSocketCount; ++i) descriptors[i].reset(received[i]);
  return finish_service_sockets(std::move(descriptors), interface_index);
}

common::IoResult<PtpSocketSet> open_ptp_sockets(std::uint32_t interface_index) {
  return open_ptp_sockets(interface_index, PTP_SOCKET_SERVICE_PATH);
}

common::IoResult<std::optional<PtpDatagram>> receive_ptp_datagram(PtpSocketSet& set,
                                                                  std::span<std::uint8_t> buffer,
                                                                  common::ClockSource& clocks) {
  const std::uint64_t start = set.cursor % kPtpSocketCount;
  ++set.cursor;
  for (std::uint64_t step = 0; step < kPtpSocketCount; ++step) {
    const std::size_t index = static_cast<std::size_t>((start + step) % kPtpSocketCount);
    auto received = sap::receive_discovery_datagram(set.descriptors[index].get(), buffer);
    if (!received) {
      const std::optional<int> code = received.error().raw_os_error();
      if (code == EAGAIN || code == EWOULDBLOCK) continue;
      return common::io_failure(std::move(received.error()));
    }
    if (received->interface_index != set.interface_index ||
        received->destination != multicast_group(index))
      return common::io_failure(common::invalid_data_error(kPtpDatagramOutsideScope));
    auto observed = observation_time(clocks);
    if (!observed) return common::io_failure(std::move(observed.error()));
    PtpDatagram datagram;
    datagram.length = received->length;
    datagram.observed_ns = *observed;
    datagram.source = received->source;
    datagram.destination = received->destination;
    datagram.interface_index = received->interface_index;
    datagram.source_port = received->source_port;
    datagram.destination_port = set.ports[index];
    return datagram;
  }
  return std::nullopt;
}

common::IoResult<std::optional<PtpDatagram>> receive_ptp_datagram(PtpSocketSet& set,
                                                                  std::span<std::uint8_t> buffer) {
  return receive_ptp_datagram(set, buffer, common::system_clock_source());
}

}  // namespace ptp
