// Packet pool: claims in ring order, leases and their holds, the zeroing of released and refused
// bytes, the shared control-data walk on crafted buffers, and every receive outcome over real
// sockets in a network namespace of the test's own (full socket buffer, order after release,
// a datagram longer than its slot, an empty one, another sender, scripted clock failures).
#include "rtc/packet_pool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/local_packet_detached.hpp"
#include "rtc/spsc.hpp"
#include "support/run_in_child.hpp"

namespace {

using rtc::PacketLease;
using rtc::PacketPool;
using rtc::ReceiveKind;

std::uint32_t ipv4(const char* text) {
  return ::inet_addr(text);
}

TEST(PacketPool, ZeroSlotsNeverReceives) {
  PacketPool pool(0, 64);
  common::MediaSocket socket;  // no descriptor: a receive call would fail with EBADF
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rtc::receive_into_pool(socket, pool).kind, ReceiveKind::NoFreeSlot);
  EXPECT_FALSE(rtc::pool_has_free_slot(pool));
}

TEST(PacketPool, ClaimsInRingOrder) {
  PacketPool pool(3, 16);
  rtc::PacketSlot* a = rtc::claim_slot(pool);
  rtc::PacketSlot* b = rtc::claim_slot(pool);
  EXPECT_EQ(a, &pool.slot(0));
  EXPECT_EQ(b, &pool.slot(1)) << "consecutive claims take consecutive slots";
  rtc::PacketSlot* c = rtc::claim_slot(pool);
  EXPECT_EQ(pool.cursor(), 0u);
  EXPECT_EQ(rtc::claim_slot(pool), nullptr);
  EXPECT_EQ(pool.cursor(), 0u) << "a failed claim leaves the cursor";
  EXPECT_FALSE(rtc::pool_has_free_slot(pool));
  rtc::free_claimed_slot(*b, 0);
  EXPECT_TRUE(rtc::pool_has_free_slot(pool));
  EXPECT_EQ(rtc::claim_slot(pool), b) << "found wherever it lies";
  EXPECT_EQ(pool.cursor(), 2u);
  for (rtc::PacketSlot* s : {a, b, c}) rtc::free_claimed_slot(*s, 0);
}

TEST(PacketPool, ReleaseZeroesTheLeasedBytesAndCountsHolds) {
  PacketPool pool(1, 32);
  auto& slot = *rtc::claim_slot(pool);
  std::memset(slot.buffer(), 0xAB, 32);
  auto lease = rtc::make_lease(slot, 32, 20, 1, 2);
  ASSERT_TRUE(lease);
  // Bytes between the datagram's end and the dirty extent are zeroed at once.
  EXPECT_EQ(slot.buffer()[20], 0);
  EXPECT_EQ(slot.buffer()[19], 0xAB);
  auto second = rtc::take_second_hold(*lease);
  ASSERT_TRUE(second);
  EXPECT_FALSE(rtc::take_second_hold(*lease)) << "a second hold comes only from exactly one";
  EXPECT_EQ(slot.lease_count(), 2u);
  lease->reset();
  EXPECT_EQ(slot.lease_count(), 1u);
  EXPECT_EQ(slot.buffer()[0], 0xAB) << "not zeroed before the last hold goes";
  second->reset();
  EXPECT_EQ(slot.lease_count(), 0u);
  EXPECT_EQ(slot.buffer()[0], 0);
  EXPECT_EQ(slot.buffer()[19], 0);
  EXPECT_FALSE(slot.is_busy());
}

TEST(PacketPool, LeaseInvalidAndExtents) {
  PacketPool pool(1, 16);
  rtc::claim_slot(pool);
  EXPECT_FALSE(rtc::make_lease(pool.slot(0), 0, 17, 1, 1)) << "longer than the buffer";
  EXPECT_FALSE(rtc::make_lease(pool.slot(0), 0, 8, 0, 1)) << "no ingress time";
  EXPECT_FALSE(rtc::make_lease(pool.slot(0), 0, 8, 1, 0)) << "no media time";
  EXPECT_NE(rtc::lease_extent(pool.slot(0), 10, 4, 6), nullptr) << "ends at the lease length";
  EXPECT_EQ(rtc::lease_extent(pool.slot(0), 10, 4, 7), nullptr) << "one byte further";
  EXPECT_EQ(rtc::lease_extent(pool.slot(0), 10, SIZE_MAX, 2), nullptr) << "overflow";
  rtc::free_claimed_slot(pool.slot(0), 0);
}

TEST(PacketPoolDeathTest, SecondReleaseOfASingleHoldStops) {
  PacketPool pool(1, 16);
  rtc::claim_slot(pool);
  rtc::claim_slot(pool);  // no free slot: nothing
  auto lease = rtc::make_lease(pool.slot(0), 0, 8, 1, 1);
  ASSERT_TRUE(lease);
  NativeBuffer raw = lease->into_native();
  rtc::release_lease(pool.slot(0), raw.length);
  EXPECT_DEATH(rtc::release_lease(pool.slot(0), 8), "released without a hold");
}

TEST(PacketPool, LeaseOutlivesThePoolAndCrossesTheEngineBoundary) {
  PacketLease kept;
  {
    PacketPool pool(2, 16);
    rtc::PacketSlot* first = rtc::claim_slot(pool);
    auto lease = rtc::make_lease(*rtc::claim_slot(pool), 0, 4, 1, 2);
    rtc::free_claimed_slot(*first, 0);
    NativeBuffer b = lease->into_native();
    EXPECT_FALSE(lease->held());
    kept = PacketLease::from_native(b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.release, nullptr);
  }
  ASSERT_TRUE(kept.held());
  kept.data[0] = 1;  // the slot's memory is still alive
  kept.reset();
}

// ----- the shared control-data walk, refusing any unexplained byte ---------------------------

class Control {
 public:
  Control& add(int level, int type, const void* data, std::size_t length, std::size_t claimed = 0) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + CMSG_SPACE(length), 0);
    cmsghdr header{};
    header.cmsg_len = claimed != 0 ? claimed : CMSG_LEN(length);
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(bytes_.data() + at, &header, sizeof header);
    std::memcpy(bytes_.data() + at + CMSG_LEN(0), data, length);
    return *this;
  }
  Control& pktinfo(int index = 3) {
    in_pktinfo info{};
    info.ipi_ifindex = index;
    info.ipi_addr.s_addr = ipv4("239.1.2.3");
    return add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
  }
  Control& length(std::size_t n) {
    bytes_.resize(n, 0);
    return *this;
  }
  msghdr message() {
    storage_.assign(bytes_.size() / sizeof(cmsghdr) + 2, cmsghdr{});
    if (!bytes_.empty()) std::memcpy(storage_.data(), bytes_.data(), bytes_.size());
    msghdr m{};
    m.msg_control = storage_.data();
    m.msg_controllen = bytes_.size();
    return m;
  }

 private:
  std::vector<unsigned char> bytes_;
  std::vector<cmsghdr> storage_;
};

TEST(MediaControlWalk, LinuxSizes) {
  static_assert(sizeof(cmsghdr) == 16);
  static_assert(CMSG_LEN(sizeof(in_pktinfo)) == 28);
  const int ttl = 64;
  in_pktinfo info{};
  info.ipi_ifindex = 3;
  struct Case {
    const char* name;
    Control control;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"one, as the kernel writes it (32 bytes)", Control().pktinfo(), true});
  cases.push_back({"ending at the unrounded 28 bytes", Control().pktinfo().length(28), true});
  cases.push_back({"ending inside the padding", Control().pktinfo().length(30), false});
  cases.push_back({"a tail shorter than a header", Control().pktinfo().length(40), false});
  cases.push_back(
      {"another message first", Control().add(IPPROTO_IP, IP_TTL, &ttl, 4).pktinfo(), true});
  cases.push_back({"none", Control().add(IPPROTO_IP, IP_TTL, &ttl, 4), false});
  cases.push_back({"a second one", Control().pktinfo().pktinfo(), false});
  cases.push_back({"24 bytes (the 20 of 4-byte alignment)",
                   Control().add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info, 24), false});
  cases.push_back({"32 bytes (the 28 of 4-byte alignment)",
                   Control().add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info, 32), false});
  cases.push_back({"interface index 0", Control().pktinfo(0), false});
  cases.push_back({"shorter than a header", Control().add(IPPROTO_IP, IP_TTL, &ttl, 4, 8), false});
  cases.push_back({"claims more than is left",
                   Control().pktinfo().add(IPPROTO_IP, IP_TTL, &ttl, 4, 200), false});
  cases.push_back({"fewer bytes than a header", Control().length(8), false});
  for (Case& c : cases) {
    const msghdr m = c.control.message();
    const auto got = common::read_packet_info(m, common::ControlTail::Refused);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->interface_index, 3u) << c.name;
      EXPECT_EQ(got->destination, ipv4("239.1.2.3")) << c.name;
    }
  }
  // Discovery receivers keep tolerating a short tail.
  Control tail = Control().pktinfo().length(40);
  EXPECT_TRUE(common::read_packet_info(tail.message(), common::ControlTail::Tolerated));
}

// ----- real sockets ------------------------------------------------------------------------

std::uint64_t udp_rcvbuf_errors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(snmp, line)) {
    if (!line.starts_with("Udp: ")) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value)
    if (name == "RcvbufErrors") return std::stoull(value);
  return 0;
}

struct Peer {
  common::UniqueFd fd;
  bool send(const common::MediaSocket& to, std::uint16_t port, const std::vector<std::uint8_t>& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = to.address;
    return ::sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(d.size());
  }
};

Peer peer_from(const char* address) {
  Peer p{common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ipv4(address);
  ::bind(p.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return p;
}

std::uint16_t bound_port(const common::MediaSocket& s) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(s.socket.get(), reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

std::vector<std::uint8_t> datagram(std::uint8_t tag, std::size_t length) {
  return std::vector<std::uint8_t>(length, tag);
}

#define CHILD_CHECK(cond, text) \
  do {                          \
    if (!(cond)) return text;   \
  } while (0)

// A pool outcome after waiting for the datagram to be queued.
rtc::ReceiveOutcome receive_soon(const common::MediaSocket& s, PacketPool& pool,
                                 common::ClockSource& clock = common::system_clock_source()) {
  for (int i = 0; i < 1000; ++i) {
    auto out = rtc::receive_into_pool(s, pool, nullptr, clock);
    if (out.kind != ReceiveKind::WouldBlock) return out;
    ::usleep(1000);
  }
  return rtc::receive_into_pool(s, pool, nullptr, clock);
}

TEST(PacketPoolSockets, FullPoolLeavesDatagramsQueuedUntilRelease) {
  EXPECT_CHILD_OK(test_support::run_in_child([]() -> std::string {
    if (auto e = test_support::enter_network_namespace_with_multicast_loopback(); !e.empty())
      return e;
    auto s = common::open_media_udp_socket(ipv4("127.0.0.1"), 0, "lo", 0, 0);
    CHILD_CHECK(s, "socket: " + s.error().message());
    // The smallest buffer the kernel grants, so it fills with a few datagrams.
    int small = 1;
    ::setsockopt(s->socket.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::uint16_t port = bound_port(*s);
    Peer peer = peer_from("127.0.0.1");
    PacketPool pool(2, 256);
    CHILD_CHECK(peer.send(*s, port, datagram(1, 100)) && peer.send(*s, port, datagram(2, 100)),
                "send");
    auto a = receive_soon(*s, pool);
    auto b = receive_soon(*s, pool);
    CHILD_CHECK(a.kind == ReceiveKind::Leased && b.kind == ReceiveKind::Leased, "two leases");
    CHILD_CHECK(pool.cursor() == 0, "consecutive slots from the cursor");
    CHILD_CHECK(a.lease.data[0] == 1 && b.lease.data[0] == 2, "bytes in order");
    CHILD_CHECK(a.lease.ingress_time != 0 && a.lease.media_time >= a.lease.ingress_time, "clocks");

    // Every slot leased: nothing is read, so the kernel keeps queueing and then drops.
    const std::uint64_t errors_before = udp_rcvbuf_errors();
    std::uint8_t tag = 3;
    for (int i = 0; i < 64 && udp_rcvbuf_errors() == errors_before; ++i)
      peer.send(*s, port, datagram(tag++, 100));
    CHILD_CHECK(udp_rcvbuf_errors() > errors_before, "RcvbufErrors did not grow");
    for (int i = 0; i < 3; ++i) {
      auto none = rtc::receive_into_pool(*s, pool);
      CHILD_CHECK(none.kind == ReceiveKind::NoFreeSlot, "no free slot");
      CHILD_CHECK(pool.cursor() == 0, "cursor unchanged by a failed claim");
    }
    // After one release the queued datagrams come in order, each into the freed slot.
    b.lease.reset();
    for (std::uint8_t expect = 3;; ++expect) {
      auto next = rtc::receive_into_pool(*s, pool);
      if (next.kind == ReceiveKind::WouldBlock) {
        CHILD_CHECK(expect > 4, "too few queued datagrams came back");
        break;
      }
      CHILD_CHECK(next.kind == ReceiveKind::Leased, "queued datagram");
      CHILD_CHECK(next.lease.data[0] == expect, "queued datagrams out of order");
      CHILD_CHECK(next.lease.data == pool.slot(1).buffer(), "the freed slot");
    }
    return "";
  }));
}

TEST(PacketPoolSockets, RefusedDatagrams) {
  EXPECT_CHILD_OK(test_support::run_in_child([]() -> std::string {
    if (auto e = test_support::enter_network_namespace_with_multicast_loopback(); !e.empty())
      return e;
    // Source-specific: only 127.0.0.1 may send.
    auto s = common::open_media_udp_socket(ipv4("127.0.0.1"), 0, "lo", ipv4("127.0.0.1"), 1);
    CHILD_CHECK(s, "socket: " + s.error().message());
    const std::uint16_t port = bound_port(*s);
    Peer right = peer_from("127.0.0.1");
    Peer other = peer_from("127.0.0.2");
    PacketPool pool(1, 64);
    auto& slot = pool.slot(0);

    // Nothing queued: EAGAIN zeroes nothing.
    std::memset(slot.buffer(), 0x5A, 64);
    CHILD_CHECK(rtc::receive_into_pool(*s, pool).kind == ReceiveKind::WouldBlock, "would block");
    CHILD_CHECK(slot.buffer()[63] == 0x5A && !slot.is_busy(), "would block zeroed or kept");

    // Longer than the slot: truncated, consumed and zeroed.
    right.send(*s, port, datagram(7, 100));
    CHILD_CHECK(receive_soon(*s, pool).kind == ReceiveKind::Truncated, "truncated");
    CHILD_CHECK(slot.buffer()[0] == 0 && slot.buffer()[63] == 0 && !slot.is_busy(),
                "truncated bytes left");
    CHILD_CHECK(rtc::receive_into_pool(*s, pool).kind == ReceiveKind::WouldBlock,
                "truncated datagram not consumed");

    // Zero bytes from the right sender: empty.
    right.send(*s, port, {});
    CHILD_CHECK(receive_soon(*s, pool).kind == ReceiveKind::Empty, "empty");

    // Another sender, even with zero bytes: wrong source, before the length is looked at.
    other.send(*s, port, datagram(9, 10));
    CHILD_CHECK(receive_soon(*s, pool).kind == ReceiveKind::WrongSource, "wrong source");
    CHILD_CHECK(slot.buffer()[0] == 0, "wrong-source bytes left");
    other.send(*s, port, {});
    CHILD_CHECK(receive_soon(*s, pool).kind == ReceiveKind::WrongSource, "empty wrong source");

    // Another expected destination or interface, or no packet information: bad control.
    common::MediaSocket foreign = std::move(*s);
    right.send(foreign, port, datagram(4, 10));
    foreign.address = ipv4("127.0.0.9");
    CHILD_CHECK(receive_soon(foreign, pool).kind == ReceiveKind::BadControl, "other destination");
    foreign.address = ipv4("127.0.0.1");
    const std::uint32_t index = foreign.interface_index;
    right.send(foreign, port, datagram(4, 10));
    foreign.interface_index = index + 1;
    CHILD_CHECK(receive_soon(foreign, pool).kind == ReceiveKind::BadControl, "other interface");
    CHILD_CHECK(slot.buffer()[0] == 0, "bad-control bytes left");
    foreign.interface_index = index;
    int off = 0;
    ::setsockopt(foreign.socket.get(), IPPROTO_IP, IP_PKTINFO, &off, sizeof off);
    right.send(foreign, port, datagram(4, 10));
    CHILD_CHECK(receive_soon(foreign, pool).kind == ReceiveKind::BadControl, "no packet info");

    // Any other receive error: failed, and the whole buffer is zeroed.
    std::memset(slot.buffer(), 0x5A, 64);
    common::MediaSocket closed;
    closed.interface_index = 1;
    auto failed = rtc::receive_into_pool(closed, pool);
    CHILD_CHECK(failed.kind == ReceiveKind::Failed && failed.os_error == EBADF, "EBADF");
    CHILD_CHECK(slot.buffer()[0] == 0 && slot.buffer()[63] == 0, "failed receive left bytes");
    return "";
  }));
}

// Readings given one after another; an entry of -1 seconds is a failed read.
class ScriptedClock final : public common::ClockSource {
 public:
  explicit ScriptedClock(std::vector<timespec> readings) : readings_(std::move(readings)) {}
  int read(common::ClockId, timespec* out) override {
    if (next_ >= readings_.size())
      return common::system_clock_source().read(common::ClockId::Uptime, out);
    *out = readings_[next_++];
    return out->tv_sec == -1 && out->tv_nsec == 0 ? -1 : 0;
  }

 private:
  std::vector<timespec> readings_;
  std::size_t next_ = 0;
};

TEST(PacketPoolSockets, ClockFailuresFreeTheSlot) {
  EXPECT_CHILD_OK(test_support::run_in_child([]() -> std::string {
    if (auto e = test_support::enter_network_namespace_with_multicast_loopback(); !e.empty())
      return e;
    auto s = common::open_media_udp_socket(ipv4("127.0.0.1"), 0, "lo", 0, 0);
    CHILD_CHECK(s, "socket");
    const std::uint16_t port = bound_port(*s);
    Peer peer = peer_from("127.0.0.1");
    PacketPool pool(1, 64);
    const timespec ok{5, 0}, failed{-1, 0}, bad_ns{5, 1'000'000'000},
        huge{static_cast<time_t>(UINT64_MAX / 1'000'000'000u), 999'999'999};
    struct Case {
      std::vector<timespec> readings;
      const char* text;
    };
    const std::vector<Case> cases = {
        {{failed}, "ingress clock"},
        {{ok, bad_ns}, "ingress clock"},
        {{ok, ok, failed}, "media ingress clock"},
        {{ok, ok, huge}, "media clock overflow"},
    };
    for (const Case& c : cases) {
      peer.send(*s, port, datagram(1, 10));
      for (int i = 0; i < 1000; ++i) {
        int queued = 0;
        if (::ioctl(s->socket.get(), FIONREAD, &queued) == 0 && queued > 0) break;
        ::usleep(1000);
      }
      ScriptedClock clock(c.readings);
      auto out = rtc::receive_into_pool(*s, pool, nullptr, clock);
      CHILD_CHECK(out.kind == ReceiveKind::Failed, std::string("not failed: ") + c.text);
      CHILD_CHECK(out.message() == c.text, "text " + out.message());
      CHILD_CHECK(!pool.slot(0).is_busy() && pool.slot(0).buffer()[0] == 0, "slot kept");
    }
    return "";
  }));
}

// A ring dropped with leases still queued between its counters releases each of them, so their
// slots come back zeroed; the ones already taken out stay held.
TEST(PacketPool, RingTeardownReleasesQueuedLeases) {
  PacketPool pool(3, 16);
  auto ring = rtc::SpscRing::with_capacity<PacketLease>(2);
  ASSERT_TRUE(ring);
  std::optional<PacketLease> taken;
  {
    auto pair = std::move(*ring);
    for (int i = 0; i < 3; ++i) {
      rtc::PacketSlot& slot = *rtc::claim_slot(pool);
      std::memset(slot.buffer(), 0x5A, 16);
      auto lease = rtc::make_lease(slot, 16, 16, 1, 2);
      ASSERT_TRUE(lease);
      ASSERT_TRUE(pair.producer.try_push(std::move(*lease)));
      if (i == 0) taken = std::move(pair.consumer.try_pop().item);  // wraps the ring once
    }
    EXPECT_FALSE(rtc::pool_has_free_slot(pool));
  }
  EXPECT_TRUE(pool.slot(0).is_busy()) << "the lease taken out is still held";
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(pool.slot(i).is_busy()) << i;
    EXPECT_EQ(pool.slot(i).buffer()[0], 0) << i;
  }
  taken->reset();
  EXPECT_FALSE(pool.slot(0).is_busy());
}

// A clock whose uptime and boot readings the test sets; reads fail on demand.
class HeldClock final : public common::ClockSource {
 public:
  std::uint64_t uptime = 5'000, boot = 5'000;
  bool fail = false;
  int read(common::ClockId id, timespec* out) override {
    if (fail) return -1;
    const std::uint64_t ns = id == common::ClockId::Uptime ? uptime : boot;
    out->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    out->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return 0;
  }
};

TEST(PacketPool, HeldPacketIsCurrentOnlyForItsHolderWhileAlive) {
  PacketPool pool(1, 64);
  rtc::PacketSlot& slot = pool.slot(0);
  std::uint8_t* data = slot.buffer();
  const auto held_with = [&](auto change) {
    logger::HeldPacket h;
    h.slot = &slot;
    h.data = data;
    h.length = 40;
    h.buffer = slot.buffer();
    h.ingress_time = 100;
    h.media_time = 101;
    h.holder = std::this_thread::get_id();
    change(h);
    return h;
  };
  const auto none = [](logger::HeldPacket&) {};
  HeldClock clock;
  const auto current = [&](const logger::HeldPacket& h, std::size_t length = 40,
                           std::uint64_t ingress = 100, std::uint64_t media = 101) {
    return rtc::lease_is_current(h, &slot, data, length, slot.buffer(), ingress, media, clock);
  };
  EXPECT_TRUE(current(held_with(none)));
  EXPECT_FALSE(current(held_with(none), 41));
  EXPECT_FALSE(current(held_with(none), 40, 99));
  EXPECT_FALSE(current(held_with(none), 40, 100, 102));
  EXPECT_FALSE(current(held_with([&](auto& h) { h.data = data + 1; })));
  EXPECT_FALSE(current(held_with([&](auto& h) { h.slot = nullptr; })));

  // Another thread holds it.
  std::thread::id other;
  std::thread([&] { other = std::this_thread::get_id(); }).join();
  EXPECT_FALSE(current(held_with([&](auto& h) { h.holder = other; })));

  // Its own deadline: before is alive, at is late; an unreadable clock is late too.
  EXPECT_TRUE(current(held_with([](auto& h) { h.deadline_ns = 5'001; })));
  EXPECT_FALSE(current(held_with([](auto& h) { h.deadline_ns = 5'000; })));
  clock.fail = true;
  EXPECT_FALSE(current(held_with([](auto& h) { h.deadline_ns = 9'000; })));
  EXPECT_TRUE(current(held_with(none)));  // nothing to read without deadline or parent
  clock.fail = false;

  // The parent: live, or inside its deadline with the boot clock below its limit.
  struct Case {
    const char* name;
    std::uint8_t live;
    std::optional<std::uint64_t> deadline;
    std::uint64_t boot_limit, boot_now;
    bool alive;
  };
  const std::vector<Case> cases = {
      {"live parent", 1, std::nullopt, 0, 5'000, true},
      {"closed without a deadline", 0, std::nullopt, 0, 5'000, false},
      {"inside both limits", 0, 5'001, 5'001, 5'000, true},
      {"deadline reached", 0, 5'000, 9'000, 5'000, false},
      {"boot limit reached", 0, 9'000, 5'000, 5'000, false},
      {"boot clock reads 0", 0, 9'000, 9'000, 0, false},
  };
  for (const Case& c : cases) {
    auto parent = std::make_shared<logger::DetachedParent>();
    parent->live = c.live;
    parent->deadline_ns = c.deadline;
    parent->boot_limit_ns = c.boot_limit;
    clock.boot = c.boot_now;
    EXPECT_EQ(current(held_with([&](auto& h) { h.parent = parent; })), c.alive) << c.name;
  }
}

}  // namespace

#undef CHILD_CHECK
