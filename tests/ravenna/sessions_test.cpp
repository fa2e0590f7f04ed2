// The RAVENNA session list built from cached advertisements: the default and TXT paths, node
// entries without a path, the SRV, A and TXT rules that drop an entry, identities by digest
// (golden), letter case, expiry, and the percent encoding of instance names.
#include "ravenna/sessions.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "support/mdns.hpp"

namespace {

using test_support::advertisement;
using test_support::kNodeServiceName;
using test_support::kSessionServiceName;
using test_support::MdnsMessage;

constexpr std::uint64_t kListSec = 1'000'000'000;
constexpr std::uint64_t kListT0 = 2'000 * kListSec;

struct Browsing {
  ravenna::RavennaEngine e = ravenna::initial_engine();
  Browsing() {
    e.interface = "eth0";
    e.interface_index = 2;
    e.interface_address = 0x0A4D0001;  // 10.77.0.1
    e.netmask = 0xFFFFFF00;
  }
  void cache(const MdnsMessage& m, std::uint32_t interface = 2, std::uint64_t at = kListT0) {
    auto records = ravenna::parse_dns_response(m.bytes);
    ASSERT_TRUE(records) << records.error();
    ravenna::update_cache(e, *records, interface, at);
  }
  std::vector<ravenna::RavennaSession> list(std::uint64_t now = kListT0 + kListSec) {
    return ravenna::list_sessions(e, now);
  }
};

TEST(RavennaSessions, SessionEntryWithDefaultPathAndGoldenDigests) {
  Browsing b;
  b.cache(advertisement(kSessionServiceName, "Mic 1", "studio.local", 8554, {}));
  const auto list = b.list();
  ASSERT_EQ(list.size(), 1u);
  const ravenna::RavennaSession& s = list[0];
  EXPECT_EQ(s.kind, "session");
  EXPECT_EQ(s.name, "Mic 1");
  EXPECT_EQ(s.host, "studio.local");
  EXPECT_EQ(s.path, "/by-name/Mic%201");
  EXPECT_EQ(s.address, 0x0A4D0002u);
  EXPECT_EQ(s.port, 8554);
  EXPECT_EQ(s.expires_at, kListT0 + 120 * kListSec);
  // sha256("session:5:mic 15:_rtsp4:_tcp5:local")
  EXPECT_EQ(s.id, "3dadaa7511f01947afa1f97b596a3a3c40e679e110a5bbb644091501bbf40139");
  // sha256("6:studio5:local:10.77.0.2:8554:Some(\"/by-name/Mic%201\")")
  EXPECT_EQ(s.version, "bddfe25a8304eda1fda6ca68a9910757e3dcae1216e8c720c6907d6b46fe82a7");
  EXPECT_EQ(common::sha256_hex("session:8:studio-a5:_rtsp4:_tcp5:local"),
            "8f126d5e25588cdbdf4f0a179d3f2f979d8596cffbde5f0ac820c07a7421fb6d");
  EXPECT_EQ(ravenna::session_version_text({"studio", "local"}, 0x0A4D0002, 8554, R"(/a"b)"),
            R"(6:studio5:local:10.77.0.2:8554:Some("/a\"b"))");
}

TEST(RavennaSessions, TxtPathsAndNodes) {
  struct Case {
    const char* what;
    std::string_view service;
    std::vector<std::string_view> txt;
    std::optional<std::string> path;  // nullopt with listed false: no entry
    bool listed;
  };
  const std::vector<Case> cases{
      {"TXT path", kSessionServiceName, {"x=1", "path=/stream/7"}, "/stream/7", true},
      {"node with TXT path", kNodeServiceName, {"path=/stream/7"}, "/stream/7", true},
      {"node without path", kNodeServiceName, {"x=1"}, std::nullopt, true},
      {"the first path= counts", kSessionServiceName, {"path=/a", "path=//b"}, "/a", true},
      {"PATH= is no path", kSessionServiceName, {"PATH=/a"}, "/by-name/Mic%201", true},
      {"path=//x", kSessionServiceName, {"path=//x"}, std::nullopt, false},
      {"path=relative", kSessionServiceName, {"path=relative"}, std::nullopt, false},
      {"empty path", kSessionServiceName, {"path="}, std::nullopt, false},
      {"space in path", kSessionServiceName, {"path=/a b"}, std::nullopt, false},
      {"backslash", kSessionServiceName, {"path=/a\\b"}, std::nullopt, false},
      {"fragment", kSessionServiceName, {"path=/a#b"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    Browsing b;
    b.cache(advertisement(c.service, "Mic 1", "studio.local", 8554, c.txt));
    const auto list = b.list();
    ASSERT_EQ(list.size(), c.listed ? 1u : 0u) << c.what;
    if (c.listed) EXPECT_EQ(list[0].path, c.path) << c.what;
  }
  Browsing longest;  // a TXT string holds at most 255 bytes: "path=" and 250 more
  const std::string path = "path=/" + std::string(249, 'p');
  longest.cache(advertisement(kSessionServiceName, "Mic 1", "studio.local", 8554, {path}));
  ASSERT_EQ(longest.list().size(), 1u);
  EXPECT_EQ(longest.list()[0].path->size(), 250u);

  Browsing node;
  node.cache(advertisement(kNodeServiceName, "Mic 1", "studio.local", 8554, {}));
  const auto list = node.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, "node");
  EXPECT_FALSE(list[0].path);
  EXPECT_EQ(list[0].id, "2b52ce14b9ee4e49ee6241c11748d010e0400ecb38a4b07fe07dbbe15e2943be");
  EXPECT_EQ(list[0].version, common::sha256_hex("6:studio5:local:10.77.0.2:8554:None"));
}

TEST(RavennaSessions, SrvAndAddressRulesDropEntries) {
  struct Case {
    const char* what;
    std::string_view host;
    std::uint16_t port;
    std::array<std::uint8_t, 4> address;
  };
  const std::vector<Case> cases{
      {"host not in .local", "host.example", 8554, {10, 77, 0, 2}},
      {"port 0", "studio.local", 0, {10, 77, 0, 2}},
      {"underscore in host", "stu_dio.local", 8554, {10, 77, 0, 2}},
      {"single-label host", "local", 8554, {10, 77, 0, 2}},
      {"loopback address", "studio.local", 8554, {127, 0, 0, 1}},
      {"address outside the subnet", "studio.local", 8554, {10, 78, 0, 2}},
      {"the subnet's broadcast", "studio.local", 8554, {10, 77, 0, 255}},
  };
  for (const Case& c : cases) {
    Browsing b;
    b.cache(advertisement(kSessionServiceName, "Mic 1", c.host, c.port, {}, c.address));
    EXPECT_TRUE(b.list().empty()) << c.what;
  }
  Browsing other_interface;
  MdnsMessage ptr_srv;
  ptr_srv.counts(0, 2)
      .ptr(kSessionServiceName, "Mic 1._rtsp._tcp.local")
      .srv("Mic 1._rtsp._tcp.local", "studio.local", 8554);
  other_interface.cache(ptr_srv);
  other_interface.cache(MdnsMessage().counts(0, 1).a("studio.local", 10, 77, 0, 2), 3);
  EXPECT_TRUE(other_interface.list().empty()) << "the A record came on another interface";
  Browsing wrong_target;
  wrong_target.cache(MdnsMessage().counts(0, 1).ptr(kSessionServiceName, "Mic 1._http._tcp.local"));
  EXPECT_TRUE(wrong_target.list().empty());
}

TEST(RavennaSessions, IdentitiesCaseExpiryAndOrder) {
  Browsing b;
  b.cache(advertisement(kSessionServiceName, "Mic 1", "studio.local", 8554, {}));
  b.cache(MdnsMessage().counts(0, 1).ptr(kNodeServiceName, "Mic 1._rtsp._tcp.local"));
  const auto both = b.list();
  ASSERT_EQ(both.size(), 2u) << "one target under both service types";
  EXPECT_NE(both[0].id, both[1].id);
  EXPECT_LT(both[0].id, both[1].id);

  Browsing upper;
  upper.cache(
      advertisement("_RAVENNA_SESSION._sub._rtsp._tcp.local", "MIC 1", "Studio.local", 8554, {}));
  const auto upper_list = upper.list();
  ASSERT_EQ(upper_list.size(), 1u);
  EXPECT_EQ(upper_list[0].id, "3dadaa7511f01947afa1f97b596a3a3c40e679e110a5bbb644091501bbf40139");
  EXPECT_EQ(upper_list[0].name, "MIC 1");
  EXPECT_EQ(upper_list[0].host, "Studio.local");

  MdnsMessage refresh;
  refresh.counts(0, 1).a("studio.local", 10, 77, 0, 2, 30);
  b.cache(refresh, 2, kListT0 + 100 * kListSec);
  EXPECT_EQ(b.list()[0].expires_at, kListT0 + 120 * kListSec)
      << "the earliest expiry of its records";
  EXPECT_TRUE(b.list(kListT0 + 120 * kListSec).empty());
}

TEST(RavennaSessions, AtMost256Sessions) {
  Browsing b;
  for (int i = 0; i < 300; ++i) {
    const std::string instance = "m" + std::to_string(i);
    const std::string target = instance + "._rtsp._tcp.local";
    MdnsMessage m;
    m.counts(0, 2).ptr(kSessionServiceName, target).srv(target, "studio.local", 8554);
    b.cache(m);
  }
  b.cache(MdnsMessage().counts(0, 1).a("studio.local", 10, 77, 0, 2));
  EXPECT_EQ(b.e.records.size(), 601u);
  const auto list = b.list();
  EXPECT_EQ(list.size(), 256u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& x, const auto& y) { return x.id < y.id; }));
}

TEST(RavennaSessions, PercentEncoding) {
  EXPECT_EQ(ravenna::percent_encode("Mic 1"), "Mic%201");
  EXPECT_EQ(ravenna::percent_encode("a-b.c_d~e/f"), "a-b.c_d~e%2Ff");
  EXPECT_EQ(ravenna::percent_encode("\xC3\xA4"), "%C3%A4");
  EXPECT_EQ(ravenna::percent_encode(""), "");
}

}  // namespace
