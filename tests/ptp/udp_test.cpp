// The PTP multicast sockets opened by the process itself (as root, in a network namespace of
// the test whose loopback carries multicast): the verified state, the verify's refusals with
// every descriptor closed, the round-robin receive with its scope and clock checks, and an
// interface without IPv4. The sockets from the privileged service are tested with the daemon.
#include "ptp/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/ptp_service.hpp"
#include "support/run_in_child.hpp"

namespace ptp_udp_test {
namespace {

using common::UniqueFd;
using test_support::run_in_child;

std::uint32_t ipv4(const char* text) {
  in_addr address{};
  ::inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

std::string endpoint_text(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "?";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

// Sends one datagram to group:port out of loopback from 127.0.0.1:source_port.
std::string send_to_group(const char* group, std::uint16_t port, std::size_t bytes = 44,
                          std::uint16_t source_port = 40001) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(source_port);
  local.sin_addr.s_addr = ipv4("127.0.0.1");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return "sender bind failed";
  in_addr out{};
  out.s_addr = ipv4("127.0.0.1");
  ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = ipv4(group);
  const std::string payload(bytes, '\x0b');
  if (::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(payload.size()))
    return std::string("sendto failed: ") + std::strerror(errno);
  return "";
}

// Waits until the socket has a datagram queued.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 2000) == 1;
}

// Readings of the uptime clock given by the test.
class ScriptedUptime : public common::ClockSource {
 public:
  ScriptedUptime(int rc, int error, timespec reading) : rc_(rc), error_(error), reading_(reading) {}
  int read(common::ClockId, timespec* out) override {
    *out = reading_;
    if (rc_ != 0) errno = error_;
    return rc_;
  }

 private:
  int rc_;
  int error_;
  timespec reading_;
};

// ---------------------------------------------------------------------------------------
// Opening

TEST(PtpSockets, OwnSocketsAreVerifiedAndRootNeverAsksTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding ports 319 and 320 needs root";
  EXPECT_CHILD_OK(run_in_child([]() -> std::string {
    if (auto r = test_support::enter_network_namespace_with_multicast_loopback(); !r.empty())
      return r;
    const std::uint32_t lo = ::if_nametoindex("lo");
    // A service that would see any connection attempt.
    test_support::ServiceDir dir;
    UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, dir.socket_path().c_str(), sizeof address.sun_path - 1);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 4) != 0)
      return "listener failed";

    auto set = ptp::open_ptp_sockets(lo, dir.socket_path());
    if (!set) return "open: " + set.error().message();
    pollfd wait{listener.get(), POLLIN, 0};
    if (::poll(&wait, 1, 0) != 0) return "the service was asked";

    const char* expected[] = {"224.0.1.129:319", "224.0.1.129:320", "224.0.0.107:319",
                              "224.0.0.107:320"};
    if (set->interface_index != lo || set->cursor != 0) return "set scope";
    for (std::size_t i = 0; i < ptp::kPtpSocketCount; ++i) {
      const int fd = set->descriptors[i].get();
      if (endpoint_text(fd) != expected[i])
        return "socket " + std::to_string(i) + " at " + endpoint_text(fd);
      if (set->ports[i] != (i % 2 == 0 ? 319 : 320)) return "port " + std::to_string(i);
      if (int_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX) != static_cast<int>(lo))
        return "interface binding";
      if (int_option(fd, IPPROTO_IP, IP_PKTINFO) != 1) return "packet information";
      if (int_option(fd, IPPROTO_IP, IP_MULTICAST_ALL) != 0) return "other groups delivered";
      if (int_option(fd, SOL_SOCKET, SO_REUSEPORT) != 1) return "port reuse";
      if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) return "blocking";
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return "inheritable";
    }
    return "";
  }));
}

TEST(PtpSockets, RefusesInterfaceZeroAndAnInterfaceWithoutIpv4) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding ports 319 and 320 needs root";
  auto zero = ptp::open_ptp_sockets(0, "/nonexistent/ptp.sock");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid discovery interface/group");
  EXPECT_EQ(zero.error().kind(), common::IoErrorKind::InvalidInput);

  EXPECT_CHILD_OK(run_in_child([]() -> std::string {
    // In a new namespace lo is down and has no address.
    if (::unshare(CLONE_NEWNET) != 0) return "skip: cannot create a network namespace";
    const int before = test_support::open_descriptor_count();
    auto set = ptp::open_ptp_sockets(::if_nametoindex("lo"), "/nonexistent/ptp.sock");
    if (set) return "opened without an address";
    if (set.error().message() != "selected multicast interface has no IPv4 address")
      return "error " + set.error().message();
    if (set.error().kind() != common::IoErrorKind::AddrNotAvailable) return "kind";
    if (test_support::open_descriptor_count() != before) return "descriptors left open";
    return "";
  }));
}

// The service binds its sockets before the server limits them to the interface: with another
// socket of the host in the group, datagrams queue on them at once, without packet information.
TEST(PtpSockets, ServiceSocketsDropWhatQueuedBeforeTheyWereFinished) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding ports 319 and 320 needs root";
  EXPECT_CHILD_OK(run_in_child([]() -> std::string {
    if (auto r = test_support::enter_network_namespace_with_multicast_loopback(); !r.empty())
      return r;
    const std::uint32_t lo = ::if_nametoindex("lo");
    test_support::ServiceDir dir;
    UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, dir.socket_path().c_str(), sizeof address.sun_path - 1);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 4) != 0 ||
        ::chown(dir.socket_path().c_str(), 0, test_support::kPtpServiceGid) != 0 ||
        ::chmod(dir.socket_path().c_str(), 0660) != 0)
      return "listener failed";
    // The daemon's four sockets, and a member of the primary group elsewhere on the host.
    std::vector<int> sockets;
    std::vector<UniqueFd> owned;
    const char* groups[] = {"224.0.1.129", "224.0.1.129", "224.0.0.107", "224.0.0.107"};
    for (int i = 0; i < 4; ++i) {
      owned.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      int one = 1;
      ::setsockopt(owned.back().get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(owned.back().get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(i % 2 == 0 ? 319 : 320);
      local.sin_addr.s_addr = ipv4(groups[i]);
      if (::bind(owned.back().get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return "service socket bind failed";
      sockets.push_back(owned.back().get());
    }
    UniqueFd member(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ip_mreqn join{};
    join.imr_multiaddr.s_addr = ipv4("224.0.1.129");
    join.imr_ifindex = static_cast<int>(lo);
    if (::setsockopt(member.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
      return "member join failed";
    if (auto r = send_to_group("224.0.1.129", 320); !r.empty()) return r;
    if (!wait_readable(sockets[1])) return "nothing queued before the finish";

    std::thread service([&] {
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      (void)test_support::receive_with_descriptors(connection.get(), std::chrono::seconds(3));
      test_support::send_with_descriptors(connection.get(),
                                          test_support::service_message("TOLVPTPR", 0), sockets);
      (void)test_support::receive_with_descriptors(connection.get(), std::chrono::seconds(3));
    });
    const std::string dropped = test_support::become_user(
        test_support::kPtpMemberUid, test_support::kPtpServiceGid, {test_support::kPtpServiceGid});
    auto set = dropped.empty() ? ptp::open_ptp_sockets(lo, dir.socket_path())
                               : common::IoResult<ptp::PtpSocketSet>(
                                     common::io_failure(common::other_io_error(dropped)));
    service.join();
    if (!set) return "open: " + set.error().message();
    std::vector<std::uint8_t> buffer(65535);
    for (int call = 0; call < 4; ++call) {
      auto none = ptp::receive_ptp_datagram(*set, buffer);
      if (!none) return "stale datagram: " + none.error().message();
      if (*none) return "a datagram from before the finish";
    }
    if (auto r = send_to_group("224.0.1.129", 320); !r.empty()) return r;
    if (!wait_readable(set->descriptors[1].get())) return "nothing after the finish";
    auto fresh = ptp::receive_ptp_datagram(*set, buffer);
    if (!fresh || !*fresh || (*fresh)->interface_index != lo) return "the datagram after";
    return "";
  }));
}

// ---------------------------------------------------------------------------------------
// Verify

TEST(PtpSockets, VerifyRefusesAndClosesAllFour) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding ports 319 and 320 needs root";
  EXPECT_CHILD_OK(run_in_child([]() -> std::string {
    if (auto r = test_support::enter_network_namespace_with_multicast_loopback(); !r.empty())
      return r;
    const std::uint32_t lo = ::if_nametoindex("lo");
    using Descriptors = std::array<UniqueFd, ptp::kPtpSocketCount>;
    struct Case {
      const char* name;
      std::function<void(Descriptors&, std::uint32_t&)> spoil;
      const char* message;  // nullptr: a system error
    };
    const char* invalid = "invalid native PTP socket scope or options";
    const Case cases[] = {
        {"interface 0", [](Descriptors&, std::uint32_t& index) { index = 0; }, invalid},
        {"another interface", [](Descriptors&, std::uint32_t& index) { index += 7; }, invalid},
        {"event and general swapped", [](Descriptors& d, std::uint32_t&) { std::swap(d[0], d[1]); },
         invalid},
        {"groups swapped", [](Descriptors& d, std::uint32_t&) { std::swap(d[1], d[3]); }, invalid},
        {"no packet information",
         [](Descriptors& d, std::uint32_t&) {
           int off = 0;
           ::setsockopt(d[2].get(), IPPROTO_IP, IP_PKTINFO, &off, sizeof off);
         },
         invalid},
        {"bound to no interface",
         [](Descriptors& d, std::uint32_t&) {
           ::setsockopt(d[1].get(), SOL_SOCKET, SO_BINDTODEVICE, "", 0);
         },
         invalid},
        {"blocking",
         [](Descriptors& d, std::uint32_t&) {
           ::fcntl(d[3].get(), F_SETFL, ::fcntl(d[3].get(), F_GETFL) & ~O_NONBLOCK);
         },
         invalid},
        {"inheritable", [](Descriptors& d, std::uint32_t&) { ::fcntl(d[0].get(), F_SETFD, 0); },
         invalid},
        {"connected",
         [](Descriptors& d, std::uint32_t&) {
           sockaddr_in peer{};
           peer.sin_family = AF_INET;
           peer.sin_port = htons(9);
           peer.sin_addr.s_addr = ipv4("127.0.0.1");
           ::connect(d[2].get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer);
         },
         invalid},
        {"an unbound socket",
         [](Descriptors& d, std::uint32_t&) {
           d[1].reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
         },
         invalid},
        {"not a socket",
         [](Descriptors& d, std::uint32_t&) { d[3].reset(::open("/dev/null", O_RDONLY)); },
         nullptr},
    };
    for (const Case& c : cases) {
      auto opened = ptp::open_own_ptp_sockets(lo);
      if (!opened) return std::string(c.name) + ": open: " + opened.error().message();
      Descriptors descriptors = std::move(opened->descriptors);
      std::uint32_t index = lo;
      c.spoil(descriptors, index);
      std::array<int, ptp::kPtpSocketCount> raw{};
      for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = descriptors[i].get();
      auto verified = ptp::verify_ptp_sockets(std::move(descriptors), index);
      if (verified) return std::string(c.name) + ": verified";
      if (c.message != nullptr && verified.error().message() != c.message)
        return std::string(c.name) + ": " + verified.error().message();
      if (c.message != nullptr && verified.error().kind() != common::IoErrorKind::InvalidData)
        return std::string(c.name) + ": kind";
      if (c.message == nullptr && !verified.error().raw_os_error())
        return std::string(c.name) + ": no system error";
      for (int fd : raw) {
        if (::fcntl(fd, F_GETFD) >= 0) return std::string(c.name) + ": a descriptor stayed open";
      }
    }
    return "";
  }));
}

// ---------------------------------------------------------------------------------------
// Receive

TEST(PtpSockets, ReceivesRoundRobinFromTheCursorWithinItsScope) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding ports 319 and 320 needs root";
  EXPECT_CHILD_OK(run_in_child([]() -> std::string {
    if (auto r = test_support::enter_network_namespace_with_multicast_loopback(); !r.empty())
      return r;
    const std::uint32_t lo = ::if_nametoindex("lo");
    auto set = ptp::open_own_ptp_sockets(lo);
    if (!set) return "open: " + set.error().message();
    std::vector<std::uint8_t> buffer(65535);

    // Quiet sockets give nothing; each call starts one socket further on.
    for (std::uint64_t call = 1; call <= 5; ++call) {
      auto none = ptp::receive_ptp_datagram(*set, buffer);
      if (!none) return "quiet: " + none.error().message();
      if (*none) return "quiet sockets gave a datagram";
      if (set->cursor != call) return "cursor " + std::to_string(set->cursor);
    }

    // Datagrams wait on socket 0 and socket 2; a start at 1 finds socket 2's first.
    if (auto r = send_to_group("224.0.1.129", 319, 44, 40001); !r.empty()) return r;
    if (auto r = send_to_group("224.0.0.107", 319, 54, 40002); !r.empty()) return r;
    if (!wait_readable(set->descriptors[0].get()) || !wait_readable(set->descriptors[2].get()))
      return "datagrams did not arrive";
    if (!wait_readable(set->descriptors[0].get())) return "not queued";
    set->cursor = 1;
    auto first = ptp::receive_ptp_datagram(*set, buffer);
    if (!first || !*first) return "first receive";
    const ptp::PtpDatagram& a = **first;
    if (a.length != 54 || a.destination != ipv4("224.0.0.107") || a.destination_port != 319 ||
        a.source != ipv4("127.0.0.1") || a.source_port != 40002 || a.interface_index != lo ||
        a.observed_ns == 0)
      return "first datagram fields";
    auto second = ptp::receive_ptp_datagram(*set, buffer);
    if (!second || !*second) return "second receive";
    if ((*second)->length != 44 || (*second)->destination != ipv4("224.0.1.129") ||
        (*second)->source_port != 40001 || (*second)->observed_ns < a.observed_ns)
      return "second datagram fields";
    auto empty = ptp::receive_ptp_datagram(*set, buffer);
    if (!empty || *empty) return "drained sockets gave more";

    // A datagram that does not fit the buffer is refused, never cut.
    if (auto r = send_to_group("224.0.1.129", 320, 200); !r.empty()) return r;
    if (!wait_readable(set->descriptors[1].get())) return "long datagram did not arrive";
    auto cut = ptp::receive_ptp_datagram(*set, std::span(buffer).first(100));
    if (cut || cut.error().message() != "invalid discovery datagram") return "long datagram";

    // A set that names another interface refuses what arrives on its own.
    set->interface_index = lo + 7;
    if (auto r = send_to_group("224.0.0.107", 320); !r.empty()) return r;
    if (!wait_readable(set->descriptors[3].get())) return "scope datagram did not arrive";
    auto outside = ptp::receive_ptp_datagram(*set, buffer);
    if (outside) return "outside the scope accepted";
    if (outside.error().message() != "PTP datagram outside selected multicast scope" ||
        outside.error().kind() != common::IoErrorKind::InvalidData)
      return "scope error " + outside.error().message();
    return "";
  }));
}

TEST(PtpSockets, ObservationClockReadingsAreChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding ports 319 and 320 needs root";
  EXPECT_CHILD_OK(run_in_child([]() -> std::string {
    if (auto r = test_support::enter_network_namespace_with_multicast_loopback(); !r.empty())
      return r;
    auto set = ptp::open_own_ptp_sockets(::if_nametoindex("lo"));
    if (!set) return "open: " + set.error().message();
    constexpr std::int64_t kLastWholeSecond =
        std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    struct Case {
      const char* name;
      int rc;
      timespec reading;
      const char* message;  // nullptr: success, "" : the system error EINVAL
      std::uint64_t observed;
    };
    const Case cases[] = {
        {"a reading", 0, {5, 7}, nullptr, 5'000'000'007},
        {"failing call", -1, {0, 0}, "", 0},
        {"negative seconds", 0, {-1, 0}, "PTP observation clock invalid", 0},
        {"a whole second of nanoseconds",
         0,
         {1, 1'000'000'000},
         "PTP observation clock invalid",
         0},
        {"beyond 64 bits", 0, {kLastWholeSecond + 1, 0}, "PTP observation clock overflow", 0},
        {"at the edge",
         0,
         {kLastWholeSecond, 854'775'807},
         nullptr,
         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
        {"past the edge", 0, {kLastWholeSecond, 854'775'808}, "PTP observation clock overflow", 0},
        {"zero", 0, {0, 0}, "PTP observation clock overflow", 0},
    };
    std::vector<std::uint8_t> buffer(65535);
    for (const Case& c : cases) {
      if (auto r = send_to_group("224.0.1.129", 320); !r.empty()) return r;
      if (!wait_readable(set->descriptors[1].get())) return "nothing arrived";
      ScriptedUptime clock(c.rc, EINVAL, c.reading);
      set->cursor = 1;
      auto got = ptp::receive_ptp_datagram(*set, buffer, clock);
      if (c.message == nullptr) {
        if (!got || !*got) return std::string(c.name) + ": refused";
        if ((*got)->observed_ns != c.observed) return std::string(c.name) + ": time";
      } else if (got) {
        return std::string(c.name) + ": accepted";
      } else if (std::string(c.message).empty()) {
        if (got.error().raw_os_error() != EINVAL) return std::string(c.name) + ": error";
      } else if (got.error().message() != c.message) {
        return std::string(c.name) + ": " + got.error().message();
      }
    }
    return "";
  }));
}

}  // namespace
}  // namespace ptp_udp_test
