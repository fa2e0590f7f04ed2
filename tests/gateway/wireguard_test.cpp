// The journal's peer list and endpoint writers.
#include "gateway/wireguard.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace gateway {
namespace {

TEST(WireguardPeers, WritesAndReplaces) {
  nlohmann::json record = {{"peers", "old"}, {"interface_name", "wg0"}};
  const std::vector<JournalPeer> peers{{"key1=", "10.77.0.2/32"}, {"key0=", "10.77.0.1/32"}};
  ASSERT_TRUE(write_peers_field(record, peers));
  // A value tree: members in byte order of their names, peers in list order.
  EXPECT_EQ(common::dump_json_value(record),
            R"({"interface_name":"wg0","peers":[{"address":"10.77.0.2/32","public_key":"key1="},)"
            R"({"address":"10.77.0.1/32","public_key":"key0="}]})");

  nlohmann::json empty = nlohmann::json::object();
  ASSERT_TRUE(write_peers_field(empty, {}));
  EXPECT_EQ(common::dump_json_value(empty), R"({"peers":[]})");

  nlohmann::json list = nlohmann::json::array();
  EXPECT_FALSE(write_peers_field(list, peers));
  EXPECT_TRUE(list.empty());
}

TEST(WireguardEndpoints, WritesAndReplaces) {
  nlohmann::json document = {{"hub_endpoint", 5}, {"mode", "wireguard_client"}};
  ASSERT_TRUE(write_endpoint_member(document, "hub_endpoint", {"hub.example.net", 51820}));
  ASSERT_TRUE(write_endpoint_member(document, "advertised_endpoint", {"192.0.2.7", 65535}));
  EXPECT_EQ(common::dump_json_value(document),
            R"({"advertised_endpoint":{"host":"192.0.2.7","port":65535},)"
            R"("hub_endpoint":{"host":"hub.example.net","port":51820},"mode":"wireguard_client"})");

  for (nlohmann::json not_object : {nlohmann::json(nullptr), nlohmann::json::array()}) {
    EXPECT_FALSE(write_endpoint_member(not_object, "hub_endpoint", {"h", 1}));
    EXPECT_TRUE(not_object.empty());
  }
}

}  // namespace
}  // namespace gateway
