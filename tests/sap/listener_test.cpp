// The SAP listener on a scripted clock: configure and its refusals, the table's repeats, ageing,
// withdrawals, replacements, capacity and rate window with exact counters and revision bumps, the
// view, the selection lookups, and real datagrams through the socket in a network namespace.
#include "sap/listener.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "support/run_in_child.hpp"

namespace {

using sap::SapState;

constexpr std::uint64_t sec(std::uint64_t n) {
  return n * 1'000'000'000ull;
}
constexpr std::uint64_t kListenStart = sec(10'000);

std::vector<std::uint8_t> sap_bytes(const std::string& sdp, std::uint16_t hash = 1,
                                    bool deletion = false) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(deletion ? 0x24 : 0x20),
                                  0,
                                  static_cast<std::uint8_t>(hash >> 8),
                                  static_cast<std::uint8_t>(hash & 0xFF),
                                  192,
                                  168,
                                  1,
                                  10};
  const std::string payload = std::string("application/sdp") + '\0' + sdp;
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::string origin_line(int session, int version) {
  return "o=- " + std::to_string(session) + " " + std::to_string(version) + " IN IP4 192.168.1.10";
}

std::string session_sdp(int session, int version = 1, const std::string& extra = "") {
  return "v=0\r\n" + origin_line(session, version) + "\r\ns=Session " + std::to_string(session) +
         "\r\nt=0 0\r\n" + extra;
}

common::NetworkInterface eth0() {
  return {"eth0", 2, ::inet_addr("192.168.1.2")};
}

// A listener on eth0 (index 2) with the default groups, without a socket: datagrams are handed
// to it as the receive would.
struct Table {
  Table() {
    s.interface = "eth0";
    s.interface_index = 2;
    s.network.list_interfaces = [] {
      return common::IoResult<std::vector<common::NetworkInterface>>(
          std::vector<common::NetworkInterface>{eth0()});
    };
  }
  void hear(const std::vector<std::uint8_t>& bytes, std::uint64_t now,
            const char* destination = "224.2.127.254", std::uint32_t interface_index = 2) {
    sap::DiscoveryDatagram d;
    d.length = bytes.size();
    d.source = ::inet_addr("192.168.1.10");
    d.source_port = 9875;
    d.destination = ::inet_addr(destination);
    d.interface_index = interface_index;
    sap::take_datagram(s, d, bytes, now);
  }
  void announce(int session, std::uint64_t now, int version = 1, std::uint16_t hash = 1) {
    hear(sap_bytes(session_sdp(session, version), hash), now);
  }
  void poll(std::uint64_t now, std::uint64_t unix_seconds = 1'700'000'000) {
    sap::poll_announcements(s, now, unix_seconds);
  }
  std::uint64_t revision() const { return s.revision->load(); }
  const sap::SapEntry& only() const { return s.entries.begin()->second; }
  std::string state_at(std::uint64_t now) const {
    return std::string(sap::entry_state_name(sap::entry_state(only(), now)));
  }

  SapState s = sap::initial_engine_state();
};

sap::SapCounters counters(std::uint64_t received, std::uint64_t invalid = 0,
                          std::uint64_t unsupported = 0, std::uint64_t duplicates = 0,
                          std::uint64_t outdated = 0, std::uint64_t withdrawals = 0,
                          std::uint64_t expired = 0, std::uint64_t capacity_dropped = 0,
                          std::uint64_t rate_limited = 0, std::uint64_t wrong_interface = 0) {
  return {received,    invalid, unsupported,      duplicates,   outdated,
          withdrawals, expired, capacity_dropped, rate_limited, wrong_interface};
}

TEST(SapListener, InitialStateAndItsView) {
  SapState s = sap::initial_engine_state();
  EXPECT_EQ(s.revision->load(), 1u);
  s.network.list_interfaces = [] {
    return common::IoResult<std::vector<common::NetworkInterface>>(
        std::vector<common::NetworkInterface>{eth0()});
  };
  EXPECT_EQ(
      sap::build_view(s, kListenStart).dump(),
      R"({"counters":{"capacity_dropped":0,"duplicates":0,"expired":0,"invalid":0,"outdated":0,)"
      R"("rate_limited":0,"received":0,"unsupported":0,"withdrawals":0,"wrong_interface":0},)"
      R"("error":null,"generation":0,"groups":["224.2.127.254","239.255.255.255"],"interface":null,)"
      R"("interfaces":[{"address":"192.168.1.2","index":2,"name":"eth0"}],)"
      R"("limits":{"max_entries":256,"max_sdp_bytes":16384},"protocol":1,"status":"disabled",)"
      R"("streams":[]})");
  // A poll without a socket receives nothing and changes nothing.
  sap::poll_announcements(s, kListenStart, 1'700'000'000);
  EXPECT_EQ(s.counters, sap::SapCounters{});
  EXPECT_EQ(s.revision->load(), 1u);

  s.network.list_interfaces = [] {
    return common::IoResult<std::vector<common::NetworkInterface>>(
        common::io_failure(common::IoError::from_errno(EMFILE)));
  };
  const nlohmann::json failed = sap::build_view(s, kListenStart);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["interfaces"], nlohmann::json::array());
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Cannot enumerate IPv4 interfaces: "))
      << failed["error"];
}

TEST(SapListener, ConfigureRefusalsChangeNothing) {
  Table t;
  t.s.interface.reset();
  int opened = 0;
  t.s.network.open_socket = [&](std::uint32_t index, std::span<const std::uint32_t> groups) {
    ++opened;
    EXPECT_EQ(index, 2u);
    (void)groups;
    return common::IoResult<common::UniqueFd>(
        common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  };
  const auto g = [](std::initializer_list<const char*> texts) {
    std::vector<config::Ipv4Address> out;
    for (const char* text : texts) out.push_back(*config::parse_ipv4_address(text));
    return std::optional(out);
  };
  struct Case {
    const char* name;
    std::optional<std::string> interface;
    std::optional<std::vector<config::Ipv4Address>> groups;
    std::string error;
  };
  const Case cases[] = {
      {"same group twice", "eth0", g({"239.1.1.1", "239.1.1.1"}), "duplicate SAP multicast groups"},
      {"five groups", "eth0", g({"239.1.1.1", "239.1.1.2", "239.1.1.3", "239.1.1.4", "239.1.1.5"}),
       "choose 1..4 IPv4 multicast SAP groups"},
      {"unicast group", "eth0", g({"10.0.0.1"}), "choose 1..4 IPv4 multicast SAP groups"},
      {"no group", std::nullopt, g({}), "choose 1..4 IPv4 multicast SAP groups"},
      {"unknown interface", "eth9", std::nullopt, "select an available IPv4 network interface"},
      {"interface name differs in case", "ETH0", std::nullopt,
       "select an available IPv4 network interface"},
  };
  for (const Case& c : cases) {
    auto r = sap::configure_listener(t.s, c.interface, c.groups);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(opened, 0);

  t.s.network.list_interfaces = [] {
    return common::IoResult<std::vector<common::NetworkInterface>>(
        common::io_failure(common::IoError::from_errno(EMFILE)));
  };
  EXPECT_EQ(sap::configure_listener(t.s, "eth0", std::nullopt).error(),
            "cannot enumerate network interfaces");
  t.s.network.list_interfaces = [] {
    return common::IoResult<std::vector<common::NetworkInterface>>(
        std::vector<common::NetworkInterface>{eth0()});
  };
  t.s.network.open_socket = [](std::uint32_t, std::span<const std::uint32_t>) {
    return common::IoResult<common::UniqueFd>(
        common::io_failure(common::invalid_input_error("invalid discovery interface/group")));
  };
  EXPECT_EQ(sap::configure_listener(t.s, "eth0", std::nullopt).error(),
            "cannot listen for SAP: invalid discovery interface/group");
  EXPECT_EQ(t.s.generation, 0u);
  EXPECT_EQ(t.revision(), 1u);
  EXPECT_FALSE(t.s.interface);
  EXPECT_EQ(t.s.groups.size(), 2u);
}

TEST(SapListener, ConfigureStartsANewListener) {
  Table t;
  t.s.network.open_socket = [](std::uint32_t, std::span<const std::uint32_t>) {
    return common::IoResult<common::UniqueFd>(
        common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  };
  t.announce(1, kListenStart);
  t.hear(sap_bytes(session_sdp(2)), kListenStart, "239.9.9.9");
  t.s.error = "SAP receive failed: earlier";
  ASSERT_EQ(t.s.entries.size(), 1u);
  const std::uint64_t before = t.revision();

  ASSERT_TRUE(sap::configure_listener(t.s, "eth0",
                                      std::vector{*config::parse_ipv4_address("239.255.255.255")}));
  EXPECT_EQ(t.s.generation, 1u);
  EXPECT_EQ(t.revision(), before + 1);
  EXPECT_TRUE(t.s.entries.empty());
  EXPECT_EQ(t.s.counters, sap::SapCounters{});
  EXPECT_FALSE(t.s.error);
  EXPECT_EQ(t.s.interface_index, 2u);
  EXPECT_EQ(config::format_ipv4_address(t.s.interface_address), "192.168.1.2");
  nlohmann::json view = sap::build_view(t.s, kListenStart);
  EXPECT_EQ(view["status"], "listening");
  EXPECT_EQ(view["interface"], "eth0");
  EXPECT_EQ(view["groups"], nlohmann::json::parse(R"(["239.255.255.255"])"));

  // Stopping: no interface, default groups, one generation more.
  ASSERT_TRUE(sap::configure_listener(t.s, std::nullopt, std::nullopt));
  EXPECT_EQ(t.s.generation, 2u);
  EXPECT_FALSE(t.s.socket);
  view = sap::build_view(t.s, kListenStart);
  EXPECT_EQ(view["status"], "disabled");
  EXPECT_EQ(view["interface"], nullptr);
  EXPECT_EQ(view["groups"], nlohmann::json::parse(R"(["224.2.127.254","239.255.255.255"])"));

  // An exhausted generation still applies the settings.
  t.announce(1, kListenStart);
  t.s.generation = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t revision = t.revision();
  auto r = sap::configure_listener(t.s, "eth0", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SAP generation exhausted");
  EXPECT_EQ(t.s.interface, "eth0");
  EXPECT_TRUE(t.s.socket);
  EXPECT_EQ(t.s.generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(t.revision(), revision);
}

TEST(SapListener, RepeatsEvery30SecondsStayActive) {
  Table t;
  t.announce(1, kListenStart);
  EXPECT_EQ(t.revision(), 2u);
  t.poll(kListenStart);
  for (int i = 1; i <= 4; ++i) {
    t.announce(1, kListenStart + sec(30) * i);
    t.poll(kListenStart + sec(30) * i);
  }
  EXPECT_EQ(t.s.counters, counters(5, 0, 0, 4));
  EXPECT_EQ(t.only().interval, sec(300));
  EXPECT_EQ(t.revision(), 2u) << "repeats of an active entry change nothing an operator sees";
  EXPECT_EQ(t.state_at(kListenStart + sec(120)), "active");

  // Not repeated for more than 900 s: stale, and the poll that sees it bumps once.
  const std::uint64_t last = kListenStart + sec(120);
  t.poll(last + sec(900));
  EXPECT_EQ(t.state_at(last + sec(900)), "active");
  EXPECT_EQ(t.revision(), 2u);
  t.poll(last + sec(900) + 1);
  EXPECT_EQ(t.state_at(last + sec(900) + 1), "stale");
  EXPECT_EQ(t.revision(), 3u);
  t.poll(last + sec(1000));
  EXPECT_EQ(t.revision(), 3u);

  // After more than 3600 s it is removed and counted.
  t.poll(last + sec(3600));
  EXPECT_EQ(t.s.entries.size(), 1u);
  t.poll(last + sec(3600) + 1);
  EXPECT_TRUE(t.s.entries.empty());
  EXPECT_EQ(t.s.counters.expired, 1u);
  EXPECT_EQ(t.revision(), 4u);
}

TEST(SapListener, RepeatOfAStaleEntryBringsItBack) {
  Table t;
  t.announce(1, kListenStart);
  t.poll(kListenStart + sec(1000));
  EXPECT_EQ(t.revision(), 3u);
  t.announce(1, kListenStart + sec(1000));
  EXPECT_EQ(t.revision(), 4u);
  EXPECT_EQ(t.state_at(kListenStart + sec(1000)), "active");
  EXPECT_EQ(t.only().interval, sec(1000)) << "the gap becomes the interval";
  EXPECT_EQ(t.s.counters.duplicates, 1u);
}

TEST(SapListener, RepeatsEvery600SecondsWidenTheInterval) {
  Table t;
  t.announce(1, kListenStart);
  t.announce(1, kListenStart + sec(600));
  EXPECT_EQ(t.only().interval, sec(600));
  const std::uint64_t last = kListenStart + sec(600);
  t.poll(last);
  t.poll(last + sec(1800));
  EXPECT_EQ(t.state_at(last + sec(1800)), "active");
  t.poll(last + sec(1800) + 1);
  EXPECT_EQ(t.state_at(last + sec(1800) + 1), "stale");
  t.poll(last + sec(6000));
  EXPECT_EQ(t.s.entries.size(), 1u);
  t.poll(last + sec(6000) + 1);
  EXPECT_TRUE(t.s.entries.empty());
  EXPECT_EQ(t.s.counters.expired, 1u);

  // A repeat within one second does not move the interval.
  Table quick;
  quick.announce(1, kListenStart);
  quick.announce(1, kListenStart + sec(1));
  EXPECT_EQ(quick.only().interval, sec(300));
  EXPECT_EQ(quick.only().last_seen, kListenStart + sec(1));
}

TEST(SapListener, PastStopTimeIsRemovedEvenWhileRepeated) {
  Table t;
  const std::uint64_t unix_now = 1'700'000'000;
  const std::uint64_t ntp_now = unix_now + sap::kNtpUnixOffset;
  const auto timed = [](int session, std::uint64_t stop) {
    return "v=0\r\n" + origin_line(session, 1) + "\r\ns=Timed\r\nt=0 " + std::to_string(stop) +
           "\r\n";
  };
  const std::string ending = timed(1, ntp_now);
  const std::string ended = timed(2, ntp_now - 1);
  t.hear(sap_bytes(ending), kListenStart);
  t.hear(sap_bytes(ended), kListenStart);
  ASSERT_EQ(t.s.entries.size(), 2u);
  t.poll(kListenStart, unix_now);
  EXPECT_EQ(t.s.entries.size(), 1u) << "a stop time equal to now still holds";
  EXPECT_EQ(t.s.counters.expired, 1u);
  t.hear(sap_bytes(ended), kListenStart + sec(5));
  t.poll(kListenStart + sec(5), unix_now);
  EXPECT_EQ(t.s.entries.size(), 1u);
  EXPECT_EQ(t.s.counters.expired, 2u);
  t.poll(kListenStart + sec(6), unix_now + 1);
  EXPECT_TRUE(t.s.entries.empty());
}

TEST(SapListener, DeletionWithdrawsAndARepeatRevives) {
  Table t;
  t.announce(1, kListenStart, 1, 0x0A0B);
  const std::uint64_t revision = t.revision();
  // A deletion with another hash or version is outdated; one for an unknown session is dropped.
  t.hear(sap_bytes(origin_line(1, 1), 0x0A0C, true), kListenStart + sec(1));
  t.hear(sap_bytes(origin_line(1, 2), 0x0A0B, true), kListenStart + sec(1));
  t.hear(sap_bytes(origin_line(9, 1), 0x0A0B, true), kListenStart + sec(1));
  EXPECT_EQ(t.s.counters, counters(4, 0, 0, 0, 2));
  EXPECT_EQ(t.revision(), revision);

  t.hear(sap_bytes(origin_line(1, 1), 0x0A0B, true), kListenStart + sec(2));
  EXPECT_EQ(t.state_at(kListenStart + sec(2)), "withdrawn");
  EXPECT_EQ(t.revision(), revision + 1);
  t.hear(sap_bytes(origin_line(1, 1), 0x0A0B, true), kListenStart + sec(3));
  EXPECT_EQ(t.revision(), revision + 1) << "a second deletion changes nothing seen";
  EXPECT_EQ(t.s.counters.withdrawals, 2u);
  EXPECT_EQ(sap::build_view(t.s, kListenStart + sec(3))["streams"][0]["state"], "withdrawn");

  t.announce(1, kListenStart + sec(40), 1, 0x0A0B);
  EXPECT_EQ(t.state_at(kListenStart + sec(40)), "active");
  EXPECT_EQ(t.revision(), revision + 2);
  EXPECT_EQ(t.s.counters.duplicates, 1u);
}

TEST(SapListener, OutdatedAndReplacingAnnouncements) {
  Table t;
  t.announce(1, kListenStart, 5, 0x0101);
  const std::string first_version = t.only().announcement.version;
  std::uint64_t revision = t.revision();
  // An older session version; a changed SDP with the same version; a new version with the same
  // non-zero hash.
  t.announce(1, kListenStart + sec(1), 4, 0x0102);
  t.hear(sap_bytes(session_sdp(1, 5, "a=x:changed\r\n"), 0x0102), kListenStart + sec(1));
  t.announce(1, kListenStart + sec(1), 6, 0x0101);
  EXPECT_EQ(t.s.counters, counters(4, 0, 0, 0, 3));
  EXPECT_EQ(t.revision(), revision);
  EXPECT_EQ(t.only().announcement.version, first_version);

  // A repeat widens the interval; the replacement keeps it and is described again.
  t.announce(1, kListenStart + sec(500), 5, 0x0101);
  EXPECT_EQ(t.only().interval, sec(500));
  revision = t.revision();
  t.announce(1, kListenStart + sec(501), 6, 0x0102);
  EXPECT_EQ(t.revision(), revision + 1);
  EXPECT_EQ(t.only().interval, sec(500));
  EXPECT_EQ(t.only().announcement.session_version, 6u);
  EXPECT_EQ(t.only().announcement.version, common::sha256_hex(session_sdp(1, 6)));
  EXPECT_EQ(t.only().last_seen, kListenStart + sec(501));
  // Hash 0 means "no hash": a new version replaces whatever hash the entry has.
  t.hear(sap_bytes(session_sdp(1, 7), 0), kListenStart + sec(502));
  EXPECT_EQ(t.only().announcement.session_version, 7u);
  EXPECT_EQ(t.s.counters.outdated, 3u);
}

TEST(SapListener, CapacityOf256Entries) {
  Table t;
  for (int i = 0; i < 256; ++i)
    t.announce(1000 + i, kListenStart + sec(2) * static_cast<std::uint64_t>(i));
  ASSERT_EQ(t.s.entries.size(), 256u);
  const std::uint64_t revision = t.revision();
  const std::uint64_t later = kListenStart + sec(600);  // the oldest entry is not stale yet
  t.announce(5000, later);
  t.announce(1000, later);
  EXPECT_EQ(t.s.entries.size(), 256u);
  EXPECT_EQ(t.s.counters.capacity_dropped, 1u);
  EXPECT_EQ(t.s.counters.duplicates, 1u);
  EXPECT_EQ(t.s.counters.received, 258u);
  EXPECT_EQ(t.revision(), revision);
}

TEST(SapListener, The201stDatagramOfASecondIsRateLimited) {
  Table t;
  for (int i = 0; i < 200; ++i) t.announce(1, kListenStart + static_cast<std::uint64_t>(i));
  t.announce(2, kListenStart + sec(1) - 1);
  EXPECT_EQ(t.s.counters.received, 200u);
  EXPECT_EQ(t.s.counters.rate_limited, 1u);
  EXPECT_EQ(t.s.entries.size(), 1u) << "the limited datagram was not parsed";
  // The window ends 999,999,999 ns after it began; the next datagram opens a new one.
  t.announce(2, kListenStart + sec(1));
  EXPECT_EQ(t.s.counters.received, 201u);
  EXPECT_EQ(t.s.entries.size(), 2u);
  EXPECT_EQ(t.s.rate_window_start, kListenStart + sec(1));
  EXPECT_EQ(t.s.rate_count, 1u);
}

TEST(SapListener, WrongInterfaceOrGroupAndRefusals) {
  Table t;
  t.hear(sap_bytes(session_sdp(1)), kListenStart, "224.2.127.254", 3);
  t.hear(sap_bytes(session_sdp(1)), kListenStart, "239.1.1.1");
  t.hear(sap_bytes(session_sdp(1)), kListenStart, "239.255.255.255");
  t.s.interface.reset();
  t.hear(sap_bytes(session_sdp(2)), kListenStart);
  t.s.interface = "eth0";
  std::vector<std::uint8_t> v2 = sap_bytes(session_sdp(3));
  v2[0] = 0x40;
  t.hear(v2, kListenStart);
  std::vector<std::uint8_t> encrypted = sap_bytes(session_sdp(3));
  encrypted[0] = 0x22;
  t.hear(encrypted, kListenStart);
  EXPECT_EQ(t.s.counters, counters(3, 1, 1, 0, 0, 0, 0, 0, 0, 3));
  EXPECT_EQ(t.s.entries.size(), 1u);
  EXPECT_EQ(t.s.rate_count, 3u) << "refused datagrams count in the window";
}

TEST(SapListener, StreamViewAndSelections) {
  Table t;
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Stage\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\nm=audio 5004 RTP/AVP 96\r\n"
      "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=mediaclk:direct=0\r\n";
  t.hear(sap_bytes(sdp), kListenStart);
  const sap::SapEntry& e = t.only();
  const nlohmann::json stream = sap::build_view(t.s, kListenStart + sec(61) - 1)["streams"][0];
  nlohmann::json expected = nlohmann::json::object();
  expected["id"] = e.announcement.id;
  expected["version"] = common::sha256_hex(sdp);
  expected["name"] = "Stage";
  expected["origin"] = "192.168.1.10";
  expected["sender"] = "192.168.1.10";
  expected["interface"] = "eth0";
  expected["format"] = "L24";
  expected["sample_rate"] = 48000;
  expected["channels"] = 2;
  expected["ssrc"] = nullptr;
  expected["compatible"] = true;
  expected["reason"] = "Enter the sender's SSRC before monitoring; no wildcard is inferred";
  expected["state"] = "active";
  expected["age_seconds"] = 60;
  expected["source"] = "239.69.1.1/32";
  EXPECT_EQ(stream, expected);
  EXPECT_EQ(sap::build_view(t.s, kListenStart - sec(5))["streams"][0]["age_seconds"], 0);

  const std::string& id = e.announcement.id;
  const std::string& version = e.announcement.version;
  const std::string other(64, 'a');
  EXPECT_EQ(sap::announcement_sdp(t.s, id, version).value(), sdp);
  EXPECT_EQ(sap::announcement_sdp(t.s, other, version).error(),
            "announcement is no longer available; refresh discovery");
  EXPECT_EQ(sap::announcement_sdp(t.s, id, other).error(),
            "announcement changed; refresh discovery");
  const auto candidate = sap::monitor_candidate(t.s, id, version, kListenStart);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->sdp, sdp);
  EXPECT_EQ(candidate->interface, "eth0");
  EXPECT_EQ(sap::monitor_candidate(t.s, other, version, kListenStart).error(),
            "announcement is no longer available; refresh discovery");
  EXPECT_EQ(sap::monitor_candidate(t.s, id, other, kListenStart).error(),
            "announcement changed; preview it again before monitoring");
  EXPECT_EQ(sap::monitor_candidate(t.s, id, version, kListenStart + sec(901)).error(),
            "announcement is stale or withdrawn; wait for a fresh announcement");
  EXPECT_TRUE(sap::announcement_sdp(t.s, id, version)) << "the SDP route answers a stale entry";
  t.s.interface.reset();
  EXPECT_EQ(sap::monitor_candidate(t.s, id, version, kListenStart).error(),
            "discovery is disabled");
  EXPECT_EQ(sap::build_view(t.s, kListenStart)["streams"], nlohmann::json::array());
}

// ---------------------------------------------------------------------------------------
// Through the socket, in a network namespace whose loopback carries multicast

std::string send_sap(const std::vector<std::uint8_t>& bytes, const char* group) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  in_addr local{};
  local.s_addr = ::inet_addr("127.0.0.1");
  ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sap::kSapPort);
  to.sin_addr.s_addr = ::inet_addr(group);
  if (::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(bytes.size()))
    return "send failed";
  return "";
}

TEST(SapListener, ReceivesThroughItsSocket) {
  const std::string report = test_support::run_in_child([]() -> std::string {
    if (auto r = test_support::enter_network_namespace_with_multicast_loopback(); !r.empty())
      return r;
    SapState s = sap::initial_engine_state();
    if (auto r = sap::configure_listener(s, "lo", std::nullopt); !r)
      return "configure: " + r.error();
    std::vector<std::uint8_t> too_long = sap_bytes(session_sdp(1));
    too_long.resize(sap::kSapReceiveBufferBytes + 1, 'a');
    for (auto [bytes, group] : {std::pair{sap_bytes(session_sdp(1)), "224.2.127.254"},
                                std::pair{sap_bytes(session_sdp(2)), "239.255.255.255"},
                                std::pair{too_long, "224.2.127.254"},
                                std::pair{sap_bytes(session_sdp(3)), "239.1.2.3"}}) {
      if (auto r = send_sap(bytes, group); !r.empty()) return r;
    }
    sap::poll_announcements(s, kListenStart, 1'700'000'000);
    // The datagram to 239.1.2.3 reaches no socket joined only to the SAP groups.
    if (s.counters != counters(2, 1))
      return "counters " + sap::build_view(s, kListenStart)["counters"].dump();
    if (s.entries.size() != 2) return "entries";
    const nlohmann::json view = sap::build_view(s, kListenStart);
    if (view["status"] != "listening") return "status " + view.dump();
    if (view["streams"][0]["sender"] != "127.0.0.1") return "sender " + view.dump();
    if (view["streams"][0]["interface"] != "lo") return "interface";
    return "";
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

}  // namespace
