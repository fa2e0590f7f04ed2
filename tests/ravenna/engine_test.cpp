// The RAVENNA engine's poll step without a network: datagrams refused by interface, group and
// source address, the rate window, the cache's expiry, refreshes, goodbyes, cache flushes and its
// full state, the change counter, the query's questions, and the interface switch with its
// refusals leaving everything as it was; the view's members and counters.
#include "ravenna/engine.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "ravenna/preview.hpp"
#include "support/mdns.hpp"

namespace {

using test_support::MdnsMessage;

constexpr std::uint64_t kEngineSec = 1'000'000'000;
constexpr std::uint64_t kEngineT0 = 1'000 * kEngineSec;

ravenna::RavennaNetwork fake_network(
    std::vector<common::NetworkInterface> interfaces,
    std::optional<std::uint32_t> mask = ::inet_addr("255.255.255.0")) {
  ravenna::RavennaNetwork n;
  n.list_interfaces = [interfaces] {
    return common::IoResult<std::vector<common::NetworkInterface>>(interfaces);
  };
  n.netmask_of = [mask](std::uint32_t) {
    return common::IoResult<std::optional<std::uint32_t>>(mask);
  };
  n.open_socket = [](const common::NetworkInterface&) {
    return common::IoResult<common::UniqueFd>(
        common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  };
  return n;
}

const std::vector<common::NetworkInterface> kInterfaces{{"eth0", 2, ::inet_addr("10.77.0.1")},
                                                        {"lo", 1, ::inet_addr("127.0.0.1")}};

struct Listening {
  ravenna::RavennaEngine e = ravenna::initial_engine();
  Listening() {
    e.network = fake_network(kInterfaces);
    EXPECT_TRUE(ravenna::set_interface(e, "eth0"));
  }
  std::uint64_t change() const { return e.change->load(); }
  void hear(const MdnsMessage& m, std::uint64_t now, const char* source = "10.77.0.2",
            std::uint32_t interface = 2, const char* destination = "224.0.0.251") {
    sap::DiscoveryDatagram d;
    d.length = m.bytes.size();
    d.source = ::inet_addr(source);
    d.source_port = 5353;
    d.destination = ::inet_addr(destination);
    d.interface_index = interface;
    ravenna::take_datagram(e, d, m.bytes, now);
  }
};

MdnsMessage a_record(const char* host, std::uint32_t ttl, bool flush = false,
                     std::uint8_t last = 2) {
  return MdnsMessage().counts(0, 1).a(host, 10, 77, 0, last, ttl, flush);
}

TEST(RavennaEngine, DatagramsRefusedByInterfaceGroupAndSource) {
  Listening t;
  struct Case {
    const char* what;
    const char* source;
    std::uint32_t interface;
    const char* destination;
  };
  const std::vector<Case> cases{
      {"another interface", "10.77.0.2", 3, "224.0.0.251"},
      {"another group", "10.77.0.2", 2, "239.255.255.250"},
      {"loopback source", "127.0.0.1", 2, "224.0.0.251"},
      {"outside the subnet", "10.78.0.2", 2, "224.0.0.251"},
      {"the subnet's broadcast", "10.77.0.255", 2, "224.0.0.251"},
      {"the subnet's network", "10.77.0.0", 2, "224.0.0.251"},
      {"a multicast source", "224.0.0.5", 2, "224.0.0.251"},
      {"first octet 0", "0.77.0.2", 2, "224.0.0.251"},
  };
  const MdnsMessage m = a_record("h.local", 120);
  for (const Case& c : cases) t.hear(m, kEngineT0, c.source, c.interface, c.destination);
  EXPECT_EQ(t.e.counters.invalid, cases.size());
  EXPECT_EQ(t.e.counters.received, cases.size()) << "counted received before these checks";
  EXPECT_TRUE(t.e.records.empty());

  t.hear(MdnsMessage(0x8600).counts(0, 1).a("h.local", 10, 77, 0, 2), kEngineT0);
  t.hear(MdnsMessage(0x0000).counts(1, 0).name("h.local").u16(1).u16(1), kEngineT0);
  EXPECT_EQ(t.e.counters.invalid, cases.size() + 2) << "the TC bit, and a query (a probe)";
  t.hear(m, kEngineT0);
  EXPECT_EQ(t.e.records.size(), 1u);

  ravenna::RavennaEngine disabled = ravenna::initial_engine();
  sap::DiscoveryDatagram d;
  d.source = ::inet_addr("10.77.0.2");
  d.destination = ::inet_addr("224.0.0.251");
  d.interface_index = 0;
  ravenna::take_datagram(disabled, d, m.bytes, kEngineT0);
  EXPECT_EQ(disabled.counters.invalid, 1u);
}

TEST(RavennaEngine, RateWindowOfOneSecond) {
  Listening t;
  const MdnsMessage m = a_record("h.local", 120);
  for (int i = 0; i < 257; ++i) t.hear(m, kEngineT0 + 10 + static_cast<std::uint64_t>(i));
  EXPECT_EQ(t.e.counters.received, 257u);
  EXPECT_EQ(t.e.counters.rate_limited, 1u);
  EXPECT_EQ(t.e.counters.duplicates, 255u) << "the 257th was not parsed";
  t.hear(m, kEngineT0 + kEngineSec);
  EXPECT_EQ(t.e.counters.rate_limited, 1u) << "a new second opens a new window";
  EXPECT_EQ(t.e.counters.duplicates, 256u);
}

TEST(RavennaEngine, ExpiryRefreshAndGoodbyes) {
  Listening t;
  const std::uint64_t before = t.change();
  t.hear(a_record("h.local", 10000), kEngineT0);
  ASSERT_EQ(t.e.records.size(), 1u);
  EXPECT_EQ(t.e.records[0].expires_at, kEngineT0 + 4500 * kEngineSec) << "TTL capped at 4500 s";
  EXPECT_EQ(t.change(), before + 1);
  t.hear(a_record("H.LOCAL", 120), kEngineT0 + 60 * kEngineSec);
  ASSERT_EQ(t.e.records.size(), 1u) << "owner names differing in case are one name";
  EXPECT_EQ(t.e.records[0].expires_at, kEngineT0 + 180 * kEngineSec);
  EXPECT_EQ(t.e.counters.duplicates, 1u);
  EXPECT_EQ(t.change(), before + 1) << "a refresh changes nothing visible";

  t.hear(a_record("other.local", 0), kEngineT0 + 61 * kEngineSec);
  EXPECT_EQ(t.e.counters.withdrawals, 0u) << "a goodbye for an unknown record counts nothing";
  EXPECT_EQ(t.change(), before + 1);

  t.hear(a_record("h.local", 30, false, 3), kEngineT0 + 62 * kEngineSec);
  ASSERT_EQ(t.e.records.size(), 2u) << "another address is another record";
  t.hear(a_record("h.local", 0), kEngineT0 + 63 * kEngineSec);
  EXPECT_EQ(t.e.counters.withdrawals, 1u);
  EXPECT_EQ(t.e.records.size(), 1u);
  EXPECT_EQ(t.change(), before + 3);

  t.e.socket.reset();  // no receive and no query: only the purge runs
  ravenna::poll_discovery(t.e, kEngineT0 + 92 * kEngineSec - 1);
  EXPECT_EQ(t.e.records.size(), 1u);
  ravenna::poll_discovery(t.e, kEngineT0 + 92 * kEngineSec);
  EXPECT_TRUE(t.e.records.empty()) << "removed once its time is not later than now";
  EXPECT_EQ(t.e.counters.expired, 1u);
  EXPECT_EQ(t.change(), before + 4);
}

TEST(RavennaEngine, CacheFlushReplacesTheOwnersRecordsOfThatType) {
  Listening t;
  MdnsMessage two;
  two.counts(0, 3)
      .a("h.local", 10, 77, 0, 2)
      .a("h.local", 10, 77, 0, 3)
      .srv("i._rtsp._tcp.local", "h.local", 80);
  t.hear(two, kEngineT0);
  ASSERT_EQ(t.e.records.size(), 3u);
  const std::uint64_t before = t.change();
  t.hear(a_record("h.local", 120, true, 2), kEngineT0 + kEngineSec);
  EXPECT_EQ(t.e.records.size(), 2u) << "the other address is flushed, the SRV stays";
  EXPECT_EQ(t.change(), before + 1);
  t.hear(a_record("h.local", 120, true, 2), kEngineT0 + 2 * kEngineSec);
  EXPECT_EQ(t.e.records.size(), 2u);
  EXPECT_EQ(t.change(), before + 1) << "a flush that the message itself restores is no change";
}

TEST(RavennaEngine, FullCacheIgnoresNewRecordsButKeepsRefreshesAndGoodbyes) {
  Listening t;
  for (int i = 0; i < 1024; ++i) {
    const std::string host = "h" + std::to_string(i) + ".local";
    t.hear(a_record(host.c_str(), 120),
           kEngineT0 + static_cast<std::uint64_t>(i / 200) * kEngineSec);
  }
  ASSERT_EQ(t.e.records.size(), 1024u);
  const std::uint64_t before = t.change();
  t.hear(a_record("new.local", 120), kEngineT0 + 10 * kEngineSec);
  EXPECT_EQ(t.e.records.size(), 1024u);
  EXPECT_EQ(t.change(), before);
  t.hear(a_record("h5.local", 120), kEngineT0 + 10 * kEngineSec);
  EXPECT_EQ(t.e.records[5].expires_at, kEngineT0 + 130 * kEngineSec);
  t.hear(a_record("h6.local", 0), kEngineT0 + 10 * kEngineSec);
  EXPECT_EQ(t.e.records.size(), 1023u);
  EXPECT_EQ(t.change(), before + 1);
}

TEST(RavennaEngine, QueryQuestions) {
  ravenna::RavennaEngine e = ravenna::initial_engine();
  const auto names = [](const std::vector<ravenna::DnsQuestion>& qs) {
    std::vector<std::string> out;
    for (const auto& q : qs)
      out.push_back(ravenna::canonical_dns_name(q.name) + "/" + std::to_string(q.type));
    return out;
  };
  EXPECT_EQ(names(ravenna::query_questions(e)),
            (std::vector<std::string>{"8:_ravenna4:_sub5:_rtsp4:_tcp5:local/12",
                                      "16:_ravenna_session4:_sub5:_rtsp4:_tcp5:local/12"}));
  const auto cache = [&e](const MdnsMessage& m) {
    auto records = ravenna::parse_dns_response(m.bytes);
    ASSERT_TRUE(records);
    ravenna::update_cache(e, *records, 2, kEngineT0);
  };
  cache(test_support::advertisement(test_support::kSessionServiceName, "Mic 1", "studio.local",
                                    8554, {}));
  cache(MdnsMessage().counts(0, 1).ptr("_other._tcp.local", "x._other._tcp.local"));
  const auto qs = ravenna::query_questions(e);
  EXPECT_EQ(names(qs),
            (std::vector<std::string>{
                "5:mic 15:_rtsp4:_tcp5:local/16", "5:mic 15:_rtsp4:_tcp5:local/33",
                "8:_ravenna4:_sub5:_rtsp4:_tcp5:local/12",
                "16:_ravenna_session4:_sub5:_rtsp4:_tcp5:local/12", "6:studio5:local/1"}))
      << "sorted by labels bytewise (\"Mic 1\" < \"_ravenna\" < \"studio\"), then type";
  EXPECT_EQ(qs[0].name[0], "Mic 1") << "names as received";

  // 40 PTRs of the service types: collecting stops once more than 31 questions are held.
  for (int i = 0; i < 40; ++i) {
    const std::string target = "s" + std::to_string(i) + "._rtsp._tcp.local";
    cache(MdnsMessage().counts(0, 1).ptr(test_support::kNodeServiceName, target));
  }
  const std::size_t n = ravenna::query_questions(e).size();
  EXPECT_GE(n, 32u);
  EXPECT_LE(n, 33u);
}

TEST(RavennaEngine, InterfaceSwitchAndItsRefusals) {
  ravenna::RavennaEngine e = ravenna::initial_engine();
  e.network = fake_network(kInterfaces);
  const auto refused = [&](const std::optional<std::string>& name) {
    auto r = ravenna::set_interface(e, name);
    return r ? std::string("accepted") : r.error();
  };
  EXPECT_EQ(refused("lo"), "select an available non-loopback IPv4 interface");
  EXPECT_EQ(refused("ETH0"), "select an available non-loopback IPv4 interface");
  EXPECT_EQ(refused("eth9"), "select an available non-loopback IPv4 interface");
  e.network = fake_network({{"eth1", 4, ::inet_addr("127.0.1.1")}});
  EXPECT_EQ(refused("eth1"), "select an available non-loopback IPv4 interface");
  e.network = fake_network(kInterfaces, std::nullopt);
  EXPECT_EQ(refused("eth0"), "selected interface has no usable IPv4 netmask");
  e.network = fake_network(kInterfaces, 0u);
  EXPECT_EQ(refused("eth0"), "selected interface has no usable IPv4 netmask");
  e.network.netmask_of = [](std::uint32_t) {
    return common::IoResult<std::optional<std::uint32_t>>(
        common::io_failure(common::other_io_error("no list")));
  };
  EXPECT_EQ(refused("eth0"), "cannot read interface netmask");
  e.network = fake_network(kInterfaces);
  e.network.open_socket = [](const common::NetworkInterface&) {
    return common::IoResult<common::UniqueFd>(
        common::io_failure(common::other_io_error("Address already in use")));
  };
  EXPECT_EQ(refused("eth0"), "cannot open mDNS socket: Address already in use");
  e.network.list_interfaces = [] {
    return common::IoResult<std::vector<common::NetworkInterface>>(
        common::io_failure(common::other_io_error("no list")));
  };
  EXPECT_EQ(refused("eth0"), "cannot enumerate IPv4 interfaces");
  EXPECT_EQ(e.generation, 0u);
  EXPECT_EQ(e.change->load(), 1u) << "refusals change nothing";
  EXPECT_FALSE(e.interface);

  e.network = fake_network(kInterfaces);
  ASSERT_EQ(refused("eth0"), "accepted");
  EXPECT_EQ(e.generation, 1u);
  EXPECT_EQ(e.interface_index, 2u);
  EXPECT_EQ(e.interface_address, 0x0A4D0001u);
  EXPECT_EQ(e.netmask, 0xFFFFFF00u);
  EXPECT_EQ(e.change->load(), 2u);
  e.counters.invalid = 5;
  e.last_error = "mDNS receive failed: x";
  e.tickets["a"] = {};
  e.backoff["a"] = {};
  e.in_flight[1] = 2;
  e.ticket_counter = 9;
  ASSERT_EQ(refused("eth0"), "accepted") << "the same interface again is a full reset";
  EXPECT_EQ(e.counters, ravenna::RavennaCounters{});
  EXPECT_FALSE(e.last_error);
  EXPECT_TRUE(e.tickets.empty() && e.backoff.empty() && e.in_flight.empty());
  EXPECT_EQ(e.ticket_counter, 0u);
  ASSERT_EQ(refused(std::nullopt), "accepted");
  EXPECT_FALSE(e.socket);
  EXPECT_FALSE(e.interface);
  EXPECT_EQ(e.generation, 3u);
  e.generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(refused(std::nullopt), "RAVENNA generation exhausted");
  EXPECT_EQ(refused("eth0"), "RAVENNA generation exhausted");
  EXPECT_FALSE(e.socket) << "the new socket was closed";
}

TEST(RavennaEngine, ViewMembersAndStates) {
  Listening t;
  t.hear(test_support::advertisement(test_support::kSessionServiceName, "Mic 1", "studio.local",
                                     8554, {}),
         kEngineT0);
  const nlohmann::json view = ravenna::discovery_view(t.e, kEngineT0 + 500'000'000);
  EXPECT_TRUE(view.dump().starts_with(R"({"counters":{)")) << "members in byte order";
  EXPECT_EQ(view["status"], "listening");
  EXPECT_EQ(view["error"], nullptr);
  EXPECT_EQ(view["protocol"], 1);
  EXPECT_EQ(view["generation"], 1);
  EXPECT_EQ(view["interface"], "eth0");
  EXPECT_EQ(
      view["limits"].dump(),
      R"({"max_concurrency":4,"max_entries":256,"max_sdp_bytes":16384,"preview_ttl_seconds":30})");
  EXPECT_EQ(
      view["counters"].dump(),
      R"({"duplicates":0,"expired":0,"invalid":0,"rate_limited":0,"received":1,"withdrawals":0})");
  EXPECT_EQ(view["interfaces"][0].dump(), R"({"address":"10.77.0.1","index":2,"name":"eth0"})");
  ASSERT_EQ(view["streams"].size(), 1u);
  EXPECT_EQ(view["streams"][0].dump(),
            R"({"address":"10.77.0.2","expires_in_seconds":119,"host":"studio.local","id":")"
            "3dadaa7511f01947afa1f97b596a3a3c40e679e110a5bbb644091501bbf40139"
            R"(","interface":"eth0","kind":"session","name":"Mic 1","path":"/by-name/Mic%201",)"
            R"("port":8554,"requires_session_name":false,"state":"active","version":")"
            "bddfe25a8304eda1fda6ca68a9910757e3dcae1216e8c720c6907d6b46fe82a7\"}");
  EXPECT_EQ(ravenna::discovery_view(t.e, kEngineT0 + 120 * kEngineSec)["streams"].size(), 0u)
      << "past its expiry, before a purge: no longer listed";

  t.e.last_error = "mDNS query failed: Network is unreachable";
  EXPECT_EQ(ravenna::discovery_view(t.e, kEngineT0)["status"], "error");
  ASSERT_TRUE(ravenna::set_interface(t.e, std::nullopt));
  const nlohmann::json off = ravenna::discovery_view(t.e, kEngineT0);
  EXPECT_EQ(off["status"], "disabled");
  EXPECT_EQ(off["interface"], nullptr);
  EXPECT_EQ(off["streams"], nlohmann::json::array());
  EXPECT_EQ(off["interfaces"].size(), 2u) << "interfaces are listed while disabled";
}

}  // namespace
