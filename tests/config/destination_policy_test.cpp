// Destination policy of an HTTP audio source: reader and writer, and the declaration check
// against the declared URL.
#include "config/destination_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/http_source.hpp"

namespace config {
namespace {

constexpr const char* kInvalid = "invalid HTTP destination policy declaration";

struct Policy {
  std::string url = "https://stream.example/live";
  std::uint8_t version = 1;
  DestinationScope scope = DestinationScope::PublicUnicast;
  AddressFamily family = AddressFamily::Dual;
  std::vector<std::string> pins{"192.0.2.10"};
  std::vector<std::string> allowlist;
};

// "ok" or the check's sentence.
std::string check(const Policy& p) {
  const auto policy_kind = p.url.starts_with("https:") ? HttpTransportPolicy::VerifiedHttps
                                                       : HttpTransportPolicy::UnauthenticatedHttp;
  auto url = http_source::validate_audio_url(p.url, policy_kind);
  if (!url) return "url: " + url.error();
  DestinationPolicy policy{p.version, p.scope, p.family, p.pins, p.allowlist};
  auto r = validate_destination_policy(policy, *url, p.url);
  return r ? "ok" : r.error();
}

std::vector<std::string> numbered(std::string_view prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

Policy intranet(std::vector<std::string> pins, std::vector<std::string> allowlist) {
  Policy p;
  p.scope = DestinationScope::ExplicitIntranet;
  p.pins = std::move(pins);
  p.allowlist = std::move(allowlist);
  return p;
}

TEST(DestinationPolicy, FormAndPins) {
  struct Case {
    const char* name;
    Policy policy;
    bool ok;
  };
  auto with = [](auto change) {
    Policy p;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"plain", Policy{}, true},
      {"version 0", with([](Policy& p) { p.version = 0; }), false},
      {"version 2", with([](Policy& p) { p.version = 2; }), false},
      {"no pins", with([](Policy& p) { p.pins.clear(); }), false},
      {"16 pins", with([](Policy& p) { p.pins = numbered("192.0.2.", 16); }), true},
      {"17 pins", with([](Policy& p) { p.pins = numbered("192.0.2.", 17); }), false},
      {"8 networks",
       intranet({"10.0.0.1"}, {"10.0.0.0/8", "172.16.0.0/16", "172.17.0.0/16", "172.18.0.0/16",
                               "172.19.0.0/16", "172.20.0.0/16", "172.21.0.0/16", "172.22.0.0/16"}),
       true},
      {"9 networks",
       intranet({"10.0.0.1"},
                {"10.0.0.0/8", "172.16.0.0/16", "172.17.0.0/16", "172.18.0.0/16", "172.19.0.0/16",
                 "172.20.0.0/16", "172.21.0.0/16", "172.22.0.0/16", "172.23.0.0/16"}),
       false},
      {"leading zero", with([](Policy& p) { p.pins = {"192.0.2.010"}; }), false},
      {"upper case", with([](Policy& p) { p.pins = {"2001:DB8::1"}; }), false},
      {"uncompressed", with([](Policy& p) { p.pins = {"2001:db8:0:0:0:0:0:1"}; }), false},
      {"canonical v6", with([](Policy& p) { p.pins = {"2001:db8::1"}; }), true},
      {"v4 family, v6 pin",
       with([](Policy& p) { p.family = AddressFamily::Ipv4, p.pins = {"2001:db8::1"}; }), false},
      {"v6 family, v4 pin", with([](Policy& p) { p.family = AddressFamily::Ipv6; }), false},
      {"dual takes both", with([](Policy& p) {
         p.pins = {"192.0.2.10", "2001:db8::1"};
       }),
       true},
      {"mapped, dual", with([](Policy& p) { p.pins = {"::ffff:192.0.2.10"}; }), false},
      {"mapped, v6",
       with([](Policy& p) { p.family = AddressFamily::Ipv6, p.pins = {"::ffff:192.0.2.10"}; }),
       false},
      {"loopback v6", with([](Policy& p) { p.family = AddressFamily::Ipv6, p.pins = {"::1"}; }),
       true},
      {"same pin twice", with([](Policy& p) {
         p.pins = {"192.0.2.10", "192.0.2.10"};
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.policy), c.ok ? "ok" : kInvalid);
  }
}

TEST(DestinationPolicy, AddressLiteralHostsArePinnedToThemselves) {
  // url, pins, expected
  struct Case {
    const char* url;
    std::vector<std::string> pins;
    bool ok;
  };
  const Case cases[] = {
      {"https://192.0.2.10/live", {"192.0.2.10"}, true},
      {"https://192.0.2.10/live", {"192.0.2.10", "192.0.2.11"}, false},
      {"https://192.0.2.10/live", {"192.0.2.11"}, false},
      {"https://192.0.2.10:0443/live", {"192.0.2.10"}, false},
      {"https://192.0.2.10:443/live", {"192.0.2.10"}, true},
      {"https://192.0.2.10:8443/live", {"192.0.2.10"}, true},
      {"https://192.0.2.10:/live", {"192.0.2.10"}, false},
      {"http://192.0.2.10:80?", {"192.0.2.10"}, false},  // refused by the URL check already
      // Numeric forms print as the dotted address but are not written as it.
      {"https://3221225994/live", {"192.0.2.10"}, false},
      {"https://0xc0.0.2.10/live", {"192.0.2.10"}, false},
      {"https://[2001:db8::1]:8443/", {"2001:db8::1"}, true},
      {"https://[2001:DB8::1]/", {"2001:db8::1"}, false},
      {"https://stream.example/", numbered("192.0.2.", 16), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Policy p;
    p.url = c.url;
    p.pins = c.pins;
    const std::string r = check(p);
    if (r.starts_with("url: ")) {
      EXPECT_FALSE(c.ok) << r;
      continue;
    }
    EXPECT_EQ(r, c.ok ? "ok" : kInvalid);
  }
}

TEST(DestinationPolicy, Allowlist) {
  // entry, a pin inside it (the scope rule needs one), whether the entry is accepted
  struct Case {
    const char* entry;
    const char* pin;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.1", true},
      {"172.16.0.0/12", "172.16.0.1", true},
      {"172.31.0.0/16", "172.31.0.1", true},
      {"192.168.1.0/24", "192.168.1.1", true},
      {"fd00::/8", "fd00::1", true},
      {"fc00::/7", "fc00::1", true},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.1.2.3/8", "10.1.2.3", false},  // address bits beyond the length
      {"10.0.0.0/0", "10.0.0.1", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/256", "10.0.0.1", false},
      {"172.32.0.0/16", "172.32.0.1", false},
      {"169.254.0.0/16", "169.254.0.1", false},
      {"100.64.0.0/10", "100.64.0.1", false},
      {"fe80::/10", "fe80::1", false},
      {"10.0.0.0/+8", "10.0.0.1", false},
      {"10.0.0.0/08", "10.0.0.1", false},
      {"FD00::/8", "fd00::1", false},
      {"10.0.0.0", "10.0.0.1", false},
      {"10.0.0.0/8/8", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(check(intranet({c.pin}, {c.entry})), c.ok ? "ok" : kInvalid);
  }
  EXPECT_EQ(check(intranet({"10.0.0.1"}, {"10.0.0.0/8", "10.0.0.0/8"})), kInvalid);
}

TEST(DestinationPolicy, Scope) {
  Policy public_with_entry;
  public_with_entry.allowlist = {"10.0.0.0/8"};
  EXPECT_EQ(check(public_with_entry), kInvalid);
  EXPECT_EQ(check(intranet({"10.1.2.3"}, {})), kInvalid);
  EXPECT_EQ(check(intranet({"10.1.2.3"}, {"10.1.0.0/16"})), "ok");
  EXPECT_EQ(check(intranet({"10.1.2.3", "192.168.1.5"}, {"10.1.0.0/16"})), kInvalid);
  EXPECT_EQ(check(intranet({"10.1.2.3", "192.168.1.5"}, {"10.1.0.0/16", "192.168.0.0/16"})), "ok");
  // An IPv6 pin is never covered by an IPv4 network.
  EXPECT_EQ(check(intranet({"fd00::1"}, {"10.0.0.0/8"})), kInvalid);
  EXPECT_EQ(check(intranet({"fd00::1", "10.0.0.1"}, {"10.0.0.0/8", "fd00::/8"})), "ok");
}

TEST(DestinationPolicy, AllowlistNetworkRefusesHostBits) {
  using http_source::parse_ip_address;
  EXPECT_TRUE(allowlist_network(*parse_ip_address("10.0.0.0"), 8));
  EXPECT_FALSE(allowlist_network(*parse_ip_address("10.0.0.1"), 8));
  EXPECT_FALSE(allowlist_network(*parse_ip_address("10.0.0.0"), 0));
  EXPECT_TRUE(allowlist_network(*parse_ip_address("fd00::"), 128));
  EXPECT_FALSE(allowlist_network(*parse_ip_address("fd00::"), 129));
  EXPECT_FALSE(allowlist_network(*parse_ip_address("::ffff:10.0.0.0"), 104));
}

TEST(DestinationPolicy, ReaderAndWriter) {
  constexpr const char* text =
      R"({"version":1,"scope":"public_unicast","address_family":"ipv4","pins":["192.0.2.10"],)"
      R"("allowlist":[]})";
  auto node = common::parse_json_node(text);
  ASSERT_TRUE(node);
  auto policy = read_destination_policy(*node);
  ASSERT_TRUE(policy && *policy);
  EXPECT_EQ((*policy)->address_family, AddressFamily::Ipv4);
  EXPECT_EQ(common::write_json_text(**policy), text);

  // The positional form and the one-member enumeration form read the same record.
  auto positional = common::read_json_text<DestinationPolicy>(
      R"([1,{"public_unicast":null},"ipv4",["192.0.2.10"],[]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, **policy);

  auto none = common::parse_json_node("null");
  EXPECT_FALSE(*read_destination_policy(*none));

  const std::pair<const char*, const char*> refused[] = {
      {R"({"version":1,"scope":"public_unicast","address_family":"ipv4","pins":[]})",
       "missing field `allowlist`"},
      {R"({"version":256,"scope":"public_unicast","address_family":"ipv4","pins":[],"allowlist":[]})",
       "invalid value"},
      {R"({"version":1,"scope":"public","address_family":"ipv4","pins":[],"allowlist":[]})",
       "unknown variant `public`"},
      {R"({"version":1,"scope":"public_unicast","address_family":"ipv4","pins":[1],"allowlist":[]})",
       "invalid type: integer `1`"},
      {R"({"version":1,"scope":"public_unicast","address_family":"ipv4","pins":[],"allowlist":[],"x":1})",
       "unknown field `x`"},
      {R"({"version":1,"version":1,"scope":"public_unicast","address_family":"ipv4","pins":[],"allowlist":[]})",
       "duplicate field `version`"},
  };
  for (const auto& [input, message] : refused) {
    SCOPED_TRACE(input);
    auto r = common::read_json_text<DestinationPolicy>(input);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace config
