// IP address texts and networks of HTTP destinations: canonical printing, the private networks.
#include "http_source/destination.hpp"

#include <gtest/gtest.h>

namespace http_source {
namespace {

TEST(DestinationAddresses, CanonicalText) {
  // input, canonical text ("" when the text is no address)
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"0.0.0.0", "0.0.0.0"},
      {"192.0.2.010", ""},
      {"192.0.2", ""},
      {" 192.0.2.1", ""},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},         // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.10", "::ffff:192.0.2.10"},
      {"::ffff:c000:20a", "::ffff:192.0.2.10"},
      {"::192.0.2.10", "::c000:20a"},  // compatible, not mapped: no dotted tail
      {"fe80::1%eth0", ""},
  };
  for (const auto& [input, canonical] : cases) {
    SCOPED_TRACE(input);
    auto address = parse_ip_address(input);
    if (*canonical == '\0') {
      EXPECT_FALSE(address);
      continue;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(format_ip_address(*address), canonical);
  }
}

TEST(DestinationAddresses, PrivateNetworksInOrder) {
  const auto& networks = private_networks();
  EXPECT_EQ(format_ip_address(networks[0].address) + "/" + std::to_string(networks[0].length),
            "10.0.0.0/8");
  EXPECT_EQ(format_ip_address(networks[1].address) + "/" + std::to_string(networks[1].length),
            "172.16.0.0/12");
  EXPECT_EQ(format_ip_address(networks[2].address) + "/" + std::to_string(networks[2].length),
            "192.168.0.0/16");
  EXPECT_EQ(format_ip_address(networks[3].address) + "/" + std::to_string(networks[3].length),
            "fc00::/7");
  EXPECT_TRUE(network_contains(networks[1], *parse_ip_address("172.31.255.255")));
  EXPECT_FALSE(network_contains(networks[1], *parse_ip_address("172.32.0.0")));
  EXPECT_TRUE(network_contains(networks[3], *parse_ip_address("fdff::1")));
  EXPECT_FALSE(network_contains(networks[3], *parse_ip_address("fe00::1")));
  // An IPv4 address never lies in an IPv6 network, not even its mapped form.
  EXPECT_FALSE(network_contains(networks[0], *parse_ip_address("::ffff:10.0.0.1")));
}

}  // namespace
}  // namespace http_source
