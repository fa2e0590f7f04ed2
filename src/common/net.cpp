// IPv4 UDP receive sockets and the interface list. The platform layer supplies the Linux forms
// of interface binding, receive buffers and group filtering; this file fixes their order and
// the errors a caller sees.
#include "common/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/sockets.hpp"

namespace common {

namespace {

constexpr std::string_view kInterfaceNul = "interface NUL";
constexpr std::string_view kReceiveBufferReadback = "socket receive-buffer readback";
constexpr std::string_view kInvalidDiscovery = "invalid discovery interface/group";
constexpr std::string_view kNoInterfaceAddress = "selected multicast interface has no IPv4 address";

constexpr std::size_t kMaxInterfaceName = 15;

using IfaddrsList = std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)>;

bool is_multicast(std::uint32_t address) {
  const std::uint32_t first_octet = ntohl(address) >> 24;
  return first_octet >= 224 && first_octet <= 239;
}

IoResult<void> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return io_failure(IoError::last_os_error());
  return {};
}

IoResult<IfaddrsList> read_ifaddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return io_failure(IoError::last_os_error());
  return IfaddrsList(list, &::freeifaddrs);
}

IoResult<void> bind_ipv4(int fd, std::uint32_t address, std::uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return io_failure(IoError::last_os_error());
  return {};
}

bool is_interface_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

}  // namespace

std::optional<PacketInfo> read_packet_info(const msghdr& message, ControlTail tail) {
  const auto* control = static_cast<const unsigned char*>(message.msg_control);
  const std::size_t control_length = message.msg_controllen;
  std::optional<PacketInfo> info;
  auto* header = CMSG_FIRSTHDR(const_cast<msghdr*>(&message));
  // CMSG_FIRSTHDR gives nothing when fewer bytes than a header were written; any at all are an
  // unexplained tail.
  if (header == nullptr && control_length != 0 && tail == ControlTail::Refused) return std::nullopt;
  while (header != nullptr) {
    const auto offset =
        static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(header) - control);
    const std::size_t left = control_length - offset;
    if (header->cmsg_len < sizeof(cmsghdr) || header->cmsg_len > left) return std::nullopt;
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      if (info || header->cmsg_len != CMSG_LEN(sizeof(in_pktinfo))) return std::nullopt;
      in_pktinfo packet{};
      std::memcpy(&packet, CMSG_DATA(header), sizeof packet);
      if (packet.ipi_ifindex <= 0) return std::nullopt;
      info = PacketInfo{packet.ipi_addr.s_addr, static_cast<std::uint32_t>(packet.ipi_ifindex)};
    }
    const std::size_t unrounded = offset + header->cmsg_len;
    const std::size_t consumed = offset + CMSG_ALIGN(header->cmsg_len);
    header = CMSG_NXTHDR(const_cast<msghdr*>(&message), header);
    if (header != nullptr) continue;
    // The macro ends the walk when the next header does not fit. Room for a header there means a
    // message that claims more than is left. A shorter tail, or an end inside the last message's
    // padding, is allowed only when tolerated; the unrounded end of the last message is clean.
    if (consumed < control_length) {
      if (control_length - consumed >= sizeof(cmsghdr)) return std::nullopt;
      if (tail == ControlTail::Refused) return std::nullopt;
    } else if (consumed > control_length && control_length != unrounded &&
               tail == ControlTail::Refused) {
      return std::nullopt;
    }
  }
  return info;
}

IoResult<void> set_multicast_receive_options(int fd, std::uint32_t interface_index) {
  if (auto r = platform::request_receive_buffer(fd, kDiscoveryReceiveBufferBytes); !r) return r;
  if (auto r = set_int_option(fd, IPPROTO_IP, IP_PKTINFO, 1); !r) return r;
  return platform::bind_socket_to_interface(fd, interface_index);
}

IoResult<void> join_multicast_group(int fd, std::uint32_t group, std::uint32_t interface_index) {
  auto list = read_ifaddrs();
  if (!list) return io_failure(std::move(list.error()));
  std::optional<std::uint32_t> local;
  for (const ifaddrs* entry = list->get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        entry->ifa_name == nullptr)
      continue;
    const std::uint32_t address =
        reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    if (address == 0 || ::if_nametoindex(entry->ifa_name) != interface_index) continue;
    local = address;
    break;
  }
  if (!local)
    return io_failure(IoError(IoErrorKind::AddrNotAvailable, std::string(kNoInterfaceAddress)));
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_address.s_addr = *local;
  request.imr_ifindex = static_cast<int>(interface_index);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
    return io_failure(IoError::last_os_error());
  return {};
}

IoResult<UniqueFd> open_nonblocking_udp_socket() {
  // Both flags at creation: a process spawned by another thread can never inherit it.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return io_failure(IoError::last_os_error());
  return fd;
}

IoResult<MediaSocket> open_media_udp_socket(std::uint32_t address, std::uint16_t port,
                                            std::string_view interface_name, std::uint32_t leg_word,
                                            std::uint8_t leg_flag) {
  if (interface_name.find('\0') != std::string_view::npos)
    return io_failure(invalid_input_error(kInterfaceNul));
  const std::string name(interface_name);
  const std::uint32_t index = ::if_nametoindex(name.c_str());
  if (index == 0) return io_failure(IoError::last_os_error());

  auto opened = open_nonblocking_udp_socket();
  if (!opened) return io_failure(std::move(opened.error()));
  MediaSocket media;
  media.address = address;
  media.interface_index = index;
  media.socket = std::move(*opened);
  media.leg_word = leg_word;
  media.leg_flag = leg_flag;
  const int fd = media.socket.get();

  // A missing reuse flag or a smaller buffer still receives; both are only recorded.
  media.reuse_address = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1).has_value();
  media.receive_buffer_requested =
      platform::request_receive_buffer(fd, kMediaReceiveBufferBytes).has_value();

  if (auto r = set_int_option(fd, IPPROTO_IP, IP_PKTINFO, 1); !r)
    return io_failure(std::move(r.error()));
  if (auto r = platform::bind_socket_to_interface(fd, index); !r)
    return io_failure(std::move(r.error()));
  const bool multicast = is_multicast(address);
  if (multicast) {
    if (auto r = set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1); !r)
      return io_failure(std::move(r.error()));
    if (auto r = platform::receive_joined_groups_only(fd); !r)
      return io_failure(std::move(r.error()));
  }
  if (auto r = bind_ipv4(fd, address, port); !r) return io_failure(std::move(r.error()));
  if (multicast) {
    if (auto r = join_multicast_group(fd, address, index); !r)
      return io_failure(std::move(r.error()));
  }

  int granted = 0;
  socklen_t length = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
    return io_failure(IoError::last_os_error());
  if (length != sizeof granted || granted <= 0)
    return io_failure(other_io_error(kReceiveBufferReadback));
  media.receive_buffer_bytes = granted;
  return media;
}

IoResult<UniqueFd> open_discovery_socket(std::uint32_t interface_index,
                                         std::span<const std::uint32_t> groups, std::uint16_t port,
                                         std::uint32_t bind_address) {
  if (interface_index == 0 || !std::all_of(groups.begin(), groups.end(), is_multicast))
    return io_failure(invalid_input_error(kInvalidDiscovery));
  auto opened = open_nonblocking_udp_socket();
  if (!opened) return opened;
  UniqueFd socket = std::move(*opened);
  const int fd = socket.get();
  if (auto r = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); !r)
    return io_failure(std::move(r.error()));
  if (auto r = set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1); !r)
    return io_failure(std::move(r.error()));
  if (auto r = set_multicast_receive_options(fd, interface_index); !r)
    return io_failure(std::move(r.error()));
  if (auto r = platform::receive_joined_groups_only(fd); !r)
    return io_failure(std::move(r.error()));
  if (auto r = bind_ipv4(fd, bind_address, port); !r) return io_failure(std::move(r.error()));
  for (std::uint32_t group : groups) {
    if (auto r = join_multicast_group(fd, group, interface_index); !r)
      return io_failure(std::move(r.error()));
  }
  return socket;
}

std::vector<NetworkInterface> select_network_interfaces(
    std::span<const InterfaceAddressEntry> entries) {
  std::vector<NetworkInterface> kept;
  for (const InterfaceAddressEntry& entry : entries) {
    if (!entry.ipv4 || !entry.name || (entry.flags & IFF_UP) == 0) continue;
    if (entry.index == 0 || *entry.ipv4 == 0 || !is_interface_name(*entry.name)) continue;
    kept.push_back(NetworkInterface{*entry.name, entry.index, *entry.ipv4});
  }
  std::sort(kept.begin(), kept.end(), [](const NetworkInterface& a, const NetworkInterface& b) {
    if (a.name != b.name) return a.name < b.name;
    return ntohl(a.ipv4) < ntohl(b.ipv4);
  });
  // After sorting, an interface's addresses sit together with its lowest first.
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const NetworkInterface& previous, const NetworkInterface& next) {
                           return previous.index == next.index;
                         }),
             kept.end());
  if (kept.size() > kMaxNetworkInterfaces) kept.resize(kMaxNetworkInterfaces);
  return kept;
}

IoResult<std::vector<NetworkInterface>> list_network_interfaces() {
  auto list = read_ifaddrs();
  if (!list) return io_failure(std::move(list.error()));
  std::vector<InterfaceAddressEntry> entries;
  for (const ifaddrs* entry = list->get(); entry != nullptr; entry = entry->ifa_next) {
    InterfaceAddressEntry item;
    item.flags = entry->ifa_flags;
    if (entry->ifa_name != nullptr) item.name = std::string(entry->ifa_name);
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      item.ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
      // Only IPv4 entries of named interfaces can be kept; only they need the index.
      if (entry->ifa_name != nullptr) item.index = ::if_nametoindex(entry->ifa_name);
    }
    entries.push_back(std::move(item));
  }
  return select_network_interfaces(entries);
}

IoResult<std::optional<std::uint32_t>> interface_netmask(std::uint32_t address) {
  auto list = read_ifaddrs();
  if (!list) return io_failure(std::move(list.error()));
  for (const ifaddrs* entry = list->get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr != address) continue;
    if (entry->ifa_netmask == nullptr || entry->ifa_netmask->sa_family != AF_INET)
      return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(
        reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
  }
  return std::optional<std::uint32_t>();
}

}  // namespace common
