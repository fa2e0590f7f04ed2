// Discovery datagram receive: the control-data walk over crafted control buffers, and real
// loopback datagrams (identity, a datagram longer than the buffer, a socket without packet
// information, an empty queue).
#include "sap/receive.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace {

// A control buffer built message by message, each aligned as the kernel aligns them.
class ControlBuffer {
 public:
  ControlBuffer& add(int level, int type, const void* data, std::size_t length,
                     std::size_t claimed_length = 0) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + CMSG_SPACE(length), 0);
    cmsghdr header{};
    header.cmsg_len = claimed_length != 0 ? claimed_length : CMSG_LEN(length);
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(bytes_.data() + at, &header, sizeof header);
    std::memcpy(bytes_.data() + at + CMSG_LEN(0), data, length);
    return *this;
  }
  ControlBuffer& pktinfo(int interface_index, const char* destination) {
    in_pktinfo info{};
    info.ipi_ifindex = interface_index;
    info.ipi_addr.s_addr = ::inet_addr(destination);
    return add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
  }
  ControlBuffer& padding(std::size_t n) {
    bytes_.resize(bytes_.size() + n, 0);
    return *this;
  }
  msghdr message() {
    storage_.assign(bytes_.size() / sizeof(cmsghdr) + 1, cmsghdr{});
    if (!bytes_.empty()) std::memcpy(storage_.data(), bytes_.data(), bytes_.size());
    msghdr m{};
    m.msg_control = storage_.data();
    m.msg_controllen = bytes_.size();
    return m;
  }

 private:
  std::vector<unsigned char> bytes_;
  std::vector<cmsghdr> storage_;  // aligned copy
};

TEST(DiscoveryControlWalk, PacketInformationCases) {
  const int ttl = 64;
  in_pktinfo info{};
  info.ipi_ifindex = 3;
  struct Case {
    const char* name;
    ControlBuffer control;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"one packet information", ControlBuffer().pktinfo(3, "239.1.2.3"), true});
  cases.push_back(
      {"another message first is skipped",
       ControlBuffer().add(IPPROTO_IP, IP_TTL, &ttl, sizeof ttl).pktinfo(3, "239.1.2.3"), true});
  cases.push_back({"none", ControlBuffer().add(IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), false});
  cases.push_back({"empty control data", ControlBuffer(), false});
  cases.push_back({"interface index 0", ControlBuffer().pktinfo(0, "239.1.2.3"), false});
  cases.push_back(
      {"twice", ControlBuffer().pktinfo(3, "239.1.2.3").pktinfo(3, "239.1.2.3"), false});
  cases.push_back(
      {"wrongly sized",
       ControlBuffer().add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info, CMSG_LEN(sizeof info) - 4),
       false});
  cases.push_back(
      {"shorter than a header",
       ControlBuffer().add(IPPROTO_IP, IP_TTL, &ttl, sizeof ttl, 8).pktinfo(3, "239.1.2.3"),
       false});
  cases.push_back(
      {"second message claims more than is left",
       ControlBuffer().pktinfo(3, "239.1.2.3").add(IPPROTO_IP, IP_TTL, &ttl, sizeof ttl, 200),
       false});
  cases.push_back({"first message claims more than is left",
                   ControlBuffer().add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info, 400), false});
  cases.push_back({"trailing bytes shorter than a header end the walk",
                   ControlBuffer().pktinfo(3, "239.1.2.3").padding(sizeof(cmsghdr) - 8), true});
  for (Case& c : cases) {
    const msghdr m = c.control.message();
    auto identity = sap::read_packet_identity(m);
    EXPECT_EQ(identity.has_value(), c.ok) << c.name;
    if (identity) {
      EXPECT_EQ(identity->interface_index, 3u) << c.name;
      EXPECT_EQ(identity->destination, ::inet_addr("239.1.2.3")) << c.name;
    } else {
      EXPECT_EQ(identity.error().message(), "missing discovery packet identity") << c.name;
      EXPECT_EQ(identity.error().kind(), common::IoErrorKind::InvalidData) << c.name;
    }
  }
}

struct Loopback {
  common::UniqueFd receiver;
  common::UniqueFd sender;
  sockaddr_in to{};
};

Loopback loopback_pair(bool packet_info) {
  Loopback l;
  l.receiver = common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int one = 1;
  if (packet_info) ::setsockopt(l.receiver.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  l.to.sin_family = AF_INET;
  l.to.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  ::bind(l.receiver.get(), reinterpret_cast<sockaddr*>(&l.to), sizeof l.to);
  socklen_t length = sizeof l.to;
  ::getsockname(l.receiver.get(), reinterpret_cast<sockaddr*>(&l.to), &length);
  l.sender = common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  ::bind(l.sender.get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
  return l;
}

void send_to(const Loopback& l, const std::string& payload) {
  ASSERT_EQ(::sendto(l.sender.get(), payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&l.to), sizeof l.to),
            static_cast<ssize_t>(payload.size()));
}

TEST(DiscoveryReceive, IdentityOfALoopbackDatagram) {
  Loopback l = loopback_pair(true);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ::getsockname(l.sender.get(), reinterpret_cast<sockaddr*>(&from), &length);
  send_to(l, "announcement");
  std::vector<std::uint8_t> buffer(64);
  auto d = sap::receive_discovery_datagram(l.receiver.get(), buffer);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->length, 12u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 12), "announcement");
  EXPECT_EQ(d->source, ::inet_addr("127.0.0.1"));
  EXPECT_EQ(d->source_port, ntohs(from.sin_port));
  EXPECT_EQ(d->destination, ::inet_addr("127.0.0.1"));
  EXPECT_EQ(d->interface_index, ::if_nametoindex("lo"));

  auto empty = sap::receive_discovery_datagram(l.receiver.get(), buffer);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), common::IoErrorKind::WouldBlock);
}

TEST(DiscoveryReceive, ADatagramLongerThanTheBufferIsRefusedNotCut) {
  Loopback l = loopback_pair(true);
  send_to(l, std::string(17, 'x'));
  send_to(l, std::string(16, 'y'));
  std::vector<std::uint8_t> buffer(16);
  auto longer = sap::receive_discovery_datagram(l.receiver.get(), buffer);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "invalid discovery datagram");
  EXPECT_EQ(longer.error().kind(), common::IoErrorKind::InvalidData);
  EXPECT_FALSE(longer.error().raw_os_error());
  // The refusal consumed the long datagram whole; the next one fits exactly.
  auto fitting = sap::receive_discovery_datagram(l.receiver.get(), buffer);
  ASSERT_TRUE(fitting) << fitting.error().message();
  EXPECT_EQ(fitting->length, 16u);
  EXPECT_EQ(buffer[15], 'y');
}

TEST(DiscoveryReceive, ASocketWithoutPacketInformationIsRefused) {
  Loopback l = loopback_pair(false);
  send_to(l, "sap");
  std::vector<std::uint8_t> buffer(64);
  auto d = sap::receive_discovery_datagram(l.receiver.get(), buffer);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "missing discovery packet identity");
}

}  // namespace
