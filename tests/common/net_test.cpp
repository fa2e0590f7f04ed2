// Media and discovery receive sockets on loopback, and the interface list. The multicast cases
// run in a network namespace of their own, whose loopback the test may switch to multicast.
#include "common/net.hpp"
#include "support/run_in_child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace common {
namespace {

std::uint32_t ipv4(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address.s_addr;
}

std::string ipv4_text(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{address};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  return ntohs(local.sin_port);
}

// Sends one datagram from a plain socket, out of the given interface for multicast.
std::string send_datagram(std::uint32_t to, std::uint16_t port, std::string_view payload,
                          std::uint32_t interface_index) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return "sender socket failed";
  ip_mreqn out{};
  out.imr_ifindex = static_cast<int>(interface_index);
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0)
    return "IP_MULTICAST_IF failed";
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = to;
  if (::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer),
               sizeof peer) != static_cast<ssize_t>(payload.size()))
    return std::string("sendto failed: ") + std::strerror(errno);
  return "";
}

struct Datagram {
  std::string payload;
  std::uint32_t destination = 0;  // from IP_PKTINFO
  int interface_index = 0;
};

// Waits up to two seconds for a datagram; std::nullopt when none comes.
std::optional<Datagram> receive(int fd, int timeout_ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  std::array<char, 256> buffer;
  alignas(cmsghdr) std::array<char, 256> control;
  iovec iov{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t n = ::recvmsg(fd, &message, 0);
  if (n < 0) return std::nullopt;
  Datagram d;
  d.payload.assign(buffer.data(), static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.destination = info.ipi_addr.s_addr;
      d.interface_index = info.ipi_ifindex;
    }
  }
  return d;
}

// Every datagram already queued on a non-blocking socket.
std::vector<std::string> drain(int fd) {
  std::vector<std::string> payloads;
  while (auto d = receive(fd, 0)) payloads.push_back(d->payload);
  return payloads;
}

using test_support::enter_network_namespace_with_multicast_loopback;
using test_support::run_in_child;

// ---------------------------------------------------------------------------------------
// Base socket

TEST(UdpSocket, NonBlockingAndCloseOnExec) {
  auto fd = open_nonblocking_udp_socket();
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(int_option(fd->get(), SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
  EXPECT_EQ(int_option(fd->get(), SOL_SOCKET, SO_DOMAIN), AF_INET);
}

// ---------------------------------------------------------------------------------------
// Media sockets

TEST(MediaSocket, UnicastOnLoopbackReportsTheDestination) {
  const std::uint32_t lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  auto media = open_media_udp_socket(ipv4("127.0.0.1"), 0, "lo", 0xA5A5'0001, 2);
  ASSERT_TRUE(media) << media.error().message();
  const int fd = media->socket.get();
  EXPECT_EQ(media->address, ipv4("127.0.0.1"));
  EXPECT_EQ(media->interface_index, lo);
  EXPECT_EQ(media->leg_word, 0xA5A5'0001u);
  EXPECT_EQ(media->leg_flag, 2);
  EXPECT_TRUE(media->reuse_address);
  EXPECT_TRUE(media->receive_buffer_requested);
  EXPECT_GT(media->receive_buffer_bytes, 0);
  EXPECT_EQ(media->receive_buffer_bytes, int_option(fd, SOL_SOCKET, SO_RCVBUF));
  std::cout << "media receive buffer granted: " << media->receive_buffer_bytes << " bytes\n";
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_PKTINFO), 1);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX), static_cast<int>(lo));
  // A unicast socket shares its port with no one.
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 0);

  const std::uint16_t port = bound_port(fd);
  ASSERT_EQ(send_datagram(ipv4("127.0.0.1"), port, "rtp", lo), "");
  auto datagram = receive(fd);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->payload, "rtp");
  EXPECT_EQ(ipv4_text(datagram->destination), "127.0.0.1");
  EXPECT_EQ(datagram->interface_index, static_cast<int>(lo));
}

TEST(MediaSocket, InterfaceRefusals) {
  auto nul = open_media_udp_socket(ipv4("127.0.0.1"), 0, std::string_view("lo\0x", 4), 0, 0);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "interface NUL");
  EXPECT_EQ(nul.error().kind(), IoErrorKind::InvalidInput);

  auto unknown = open_media_udp_socket(ipv4("127.0.0.1"), 0, "nosuchif0", 0, 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().raw_os_error(), ENODEV);

  // An address this host does not have cannot be bound.
  auto foreign = open_media_udp_socket(ipv4("192.0.2.1"), 0, "lo", 0, 0);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().raw_os_error(), EADDRNOTAVAIL);
}

TEST(MediaSocket, MulticastReceivesItsOwnGroupOnly) {
  EXPECT_CHILD_OK(run_in_child([]() -> std::string {
    if (auto r = enter_network_namespace_with_multicast_loopback(); !r.empty()) return r;
    const std::uint32_t lo = ::if_nametoindex("lo");
    const std::uint16_t port = 5004;
    auto a = open_media_udp_socket(ipv4("239.1.1.1"), port, "lo", 1, 0);
    if (!a) return "leg a: " + a.error().message();
    auto b = open_media_udp_socket(ipv4("239.1.1.2"), port, "lo", 2, 1);
    if (!b) return "leg b: " + b.error().message();
    if (int_option(a->socket.get(), SOL_SOCKET, SO_REUSEPORT) != 1) return "no SO_REUSEPORT";

    const std::uint32_t g3 = ipv4("239.1.1.3");
    auto discovery = open_discovery_socket(lo, std::span(&g3, 1), port, INADDR_ANY);
    if (!discovery) return "discovery: " + discovery.error().message();

    // A plain socket on the port shows what Linux delivers without the group filter.
    UniqueFd plain(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int one = 1;
    ::setsockopt(plain.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(plain.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    if (::bind(plain.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      return "plain bind failed";

    // The datagram for the other group goes first: had it reached a socket, it would be the
    // first in its queue.
    for (auto [group, payload] : {std::pair{"239.1.1.2", "to-g2"}, std::pair{"239.1.1.1", "to-g1"},
                                  std::pair{"239.1.1.3", "to-g3"}}) {
      if (auto r = send_datagram(ipv4(group), port, payload, lo); !r.empty()) return r;
    }
    auto first = receive(a->socket.get());
    if (!first) return "leg a received nothing";
    if (first->payload != "to-g1") return "leg a received " + first->payload;
    if (ipv4_text(first->destination) != "239.1.1.1")
      return "leg a destination " + ipv4_text(first->destination);
    if (first->interface_index != static_cast<int>(lo)) return "leg a interface";
    auto last = receive(discovery->get());
    if (!last) return "discovery received nothing";
    if (last->payload != "to-g3") return "discovery received " + last->payload;
    // The last datagram sent has arrived, so every earlier one has been delivered or dropped.
    if (auto rest = drain(a->socket.get()); !rest.empty()) return "leg a also got " + rest[0];
    if (auto rest = drain(discovery->get()); !rest.empty()) return "discovery also got " + rest[0];
    auto leg_b = drain(b->socket.get());
    if (leg_b != std::vector<std::string>{"to-g2"}) return "leg b got the wrong datagrams";
    if (drain(plain.get()).size() != 3) return "the unfiltered socket did not see all groups";
    return "";
  }));
}

// ---------------------------------------------------------------------------------------
// Discovery sockets

TEST(DiscoverySocket, RefusesAnInterfaceOrGroupItCannotUse) {
  const std::uint32_t lo = ::if_nametoindex("lo");
  struct Case {
    std::uint32_t interface_index;
    std::vector<std::uint32_t> groups;
  };
  const Case cases[] = {
      {0, {ipv4("239.255.255.255")}},
      {lo, {ipv4("10.0.0.1")}},
      {lo, {ipv4("224.0.1.129"), ipv4("223.255.255.255")}},
      {lo, {ipv4("240.0.0.1")}},
      {lo, {ipv4("255.255.255.255")}},
  };
  for (const Case& c : cases) {
    auto fd = open_discovery_socket(c.interface_index, c.groups, 9875, INADDR_ANY);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(), "invalid discovery interface/group");
    EXPECT_EQ(fd.error().kind(), IoErrorKind::InvalidInput);
  }
}

TEST(DiscoverySocket, JoinsEveryGroupOnItsInterface) {
  EXPECT_CHILD_OK(run_in_child([]() -> std::string {
    if (auto r = enter_network_namespace_with_multicast_loopback(); !r.empty()) return r;
    const std::uint32_t lo = ::if_nametoindex("lo");
    const std::uint16_t port = 9875;
    const std::uint32_t groups[] = {ipv4("239.255.255.255"), ipv4("224.0.0.56")};
    auto fd = open_discovery_socket(lo, groups, port, INADDR_ANY);
    if (!fd) return "open: " + fd.error().message();
    if (int_option(fd->get(), SOL_SOCKET, SO_REUSEADDR) != 1) return "no SO_REUSEADDR";
    if (int_option(fd->get(), SOL_SOCKET, SO_REUSEPORT) != 1) return "no SO_REUSEPORT";
    if (int_option(fd->get(), IPPROTO_IP, IP_PKTINFO) != 1) return "no IP_PKTINFO";
    if (int_option(fd->get(), SOL_SOCKET, SO_RCVBUF) < 262144) return "receive buffer too small";
    for (std::uint32_t group : groups) {
      if (auto r = send_datagram(group, port, "sap", lo); !r.empty()) return r;
      auto d = receive(fd->get());
      if (!d) return "nothing received for " + ipv4_text(group);
      if (d->destination != group) return "destination " + ipv4_text(d->destination);
    }
    return "";
  }));
}

TEST(DiscoverySocket, InterfaceWithoutIpv4AddressCannotJoin) {
  EXPECT_CHILD_OK(run_in_child([]() -> std::string {
    // In a new namespace lo is down and has no address until it is brought up.
    if (::unshare(CLONE_NEWNET) != 0) return "skip: cannot create a network namespace";
    const std::uint32_t lo = ::if_nametoindex("lo");
    const std::uint32_t group = ipv4("239.1.2.3");
    auto fd = open_discovery_socket(lo, std::span(&group, 1), 5000, INADDR_ANY);
    if (fd) return "joined without an address";
    if (fd.error().message() != "selected multicast interface has no IPv4 address")
      return "error " + fd.error().message();
    if (fd.error().kind() != IoErrorKind::AddrNotAvailable) return "wrong kind";
    return "";
  }));
}

// ---------------------------------------------------------------------------------------
// Interface list

TEST(NetworkInterfaces, ListsLoopbackOnceAndSorted) {
  auto list = list_network_interfaces();
  ASSERT_TRUE(list) << list.error().message();
  const NetworkInterface* loopback = nullptr;
  std::set<std::uint32_t> indexes;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const NetworkInterface& item = (*list)[i];
    if (item.name == "lo") loopback = &item;
    EXPECT_TRUE(indexes.insert(item.index).second) << item.name << " listed twice";
    EXPECT_NE(item.index, 0u);
    EXPECT_NE(item.ipv4, 0u);
    EXPECT_EQ(::if_nametoindex(item.name.c_str()), item.index);
    if (i > 0) {
      EXPECT_LE((*list)[i - 1].name, item.name);
    }
  }
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(ipv4_text(loopback->ipv4), "127.0.0.1");
  EXPECT_EQ(loopback->index, ::if_nametoindex("lo"));
}

TEST(NetworkInterfaces, SelectionRules) {
  const unsigned up = IFF_UP | IFF_RUNNING;
  auto entry = [](std::optional<std::string> name, unsigned flags, std::uint32_t index,
                  std::optional<std::uint32_t> address) {
    return InterfaceAddressEntry{std::move(name), flags, index, address};
  };
  const std::vector<InterfaceAddressEntry> entries = {
      entry("lo", up, 1, ipv4("127.0.0.1")),
      entry("eth0", up, 2, ipv4("10.0.1.1")),
      entry("eth0", up, 2, ipv4("10.0.0.2")),    // lower in numeric order
      entry("eth0", up, 2, std::nullopt),        // an IPv6 or link-layer entry
      entry("eth0:1", up, 2, ipv4("10.0.0.1")),  // an alias of eth0: same index
      entry("down0", IFF_RUNNING, 3, ipv4("10.1.0.1")),
      entry("bad name", up, 4, ipv4("10.2.0.1")),
      entry(std::nullopt, up, 5, ipv4("10.3.0.1")),
      entry("gone0", up, 0, ipv4("10.4.0.1")),
      entry("zero0", up, 6, ipv4("0.0.0.0")),
      entry("abcdefghijklmnop", up, 7, ipv4("10.5.0.1")),  // 16 bytes
      entry("abcdefghijklmno", up, 8, ipv4("10.6.0.1")),   // 15 bytes
      entry("br-x.1_a", up, 9, ipv4("10.7.0.1")),
      entry("caf\xc3\xa9", up, 10, ipv4("10.8.0.1")),
      entry("", up, 11, ipv4("10.9.0.1")),
  };
  const std::vector<NetworkInterface> list = select_network_interfaces(entries);
  std::vector<std::string> shown;
  for (const NetworkInterface& item : list)
    shown.push_back(item.name + "#" + std::to_string(item.index) + "=" + ipv4_text(item.ipv4));
  EXPECT_EQ(shown, (std::vector<std::string>{"abcdefghijklmno#8=10.6.0.1", "br-x.1_a#9=10.7.0.1",
                                             "eth0#2=10.0.0.2", "lo#1=127.0.0.1"}));
}

TEST(NetworkInterfaces, ListIsBounded) {
  std::vector<InterfaceAddressEntry> entries;
  for (std::uint32_t i = 1; i <= 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "if%03u", i);
    entries.push_back(InterfaceAddressEntry{name, IFF_UP, i, htonl(0x0A000000u + i)});
  }
  const auto list = select_network_interfaces(entries);
  ASSERT_EQ(list.size(), kMaxNetworkInterfaces);
  EXPECT_EQ(list.front().name, "if001");
  EXPECT_EQ(list.back().name, "if256");
}

}  // namespace
}  // namespace common
