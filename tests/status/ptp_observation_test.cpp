#include "status/ptp_observation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace status {
namespace {

constexpr std::uint64_t kObservationMax = 18446744073709551615ULL;

ptp::PtpPacketObservation sample() {
  ptp::PtpPacketObservation o;
  o.schema = "tolvane.ptp_packets.v2";
  o.context_id = kObservationMax;
  o.session_id = 2;
  o.observation_clock_id = 1;
  o.observation_generation = 1;
  o.observation_ns = 900;
  o.sequence = 3;
  o.scope = {"darwin_ipv4_multicast_udp", 0, 0, 2, "eth0", std::nullopt};
  o.coverage.closed = true;
  o.coverage.interval_end_ns = 900;
  o.parse_counts[7] = kObservationMax;
  o.message_counts[15] = 5;
  o.wire_mapping = {1, 2, 0, 3, 1, 0, 0, false, 0, 0, 0, 0, 900};
  o.peer.emplace();
  o.peer->domain = 127;
  o.peer->grandmaster_identity = "0011223344556677";
  o.peer->pairing.rule = 3;
  return o;
}

TEST(PtpObservationRecord, CountersAreTextsAndArraysHaveFixedLengths) {
  const nlohmann::json value = write_ptp_observation(sample());
  EXPECT_EQ(value["context_id"], "18446744073709551615");
  EXPECT_EQ(value["delivery_drops"], "0");
  EXPECT_EQ(value["peer_slot"], nullptr);
  EXPECT_EQ(value["scope"]["vlan_id"], nullptr);
  EXPECT_EQ(value["scope"]["ifindex"], 2);
  EXPECT_EQ(value["scope"]["network_namespace_id"], "0");
  ASSERT_EQ(value["parse_counts"].size(), 8u);
  ASSERT_EQ(value["message_counts"].size(), 16u);
  EXPECT_EQ(value["parse_counts"][0], "0");
  EXPECT_EQ(value["parse_counts"][7], "18446744073709551615");
  EXPECT_EQ(value["message_counts"][15], "5");
  EXPECT_EQ(value["wire_mapping"]["window_end_ns"], "900");
  EXPECT_EQ(value["wire_mapping"]["status"], 3);
  EXPECT_EQ(value["peer"]["domain"], 127);
  EXPECT_EQ(value["peer"]["grandmaster_identity"], "0011223344556677");
  EXPECT_EQ(value["peer"]["pairing"]["rule"], 3);
  EXPECT_EQ(value["peer"]["streams"].size(), 3u);
  EXPECT_EQ(value["normalizer"].size(), 7u);
  EXPECT_EQ(value["coverage"].size(), 11u);
  EXPECT_EQ(value.size(), 29u);
  // Written as a value tree: members in ascending byte order.
  const std::string text = common::dump_json_value(value);
  EXPECT_TRUE(
      text.starts_with(R"({"adapter_counters_saturated":false,"adapter_queue_losses":"0",)"))
      << text;
}

TEST(PtpObservationRecord, GlobalAndPeers) {
  EXPECT_EQ(write_packet_observer_global(std::nullopt), nullptr);
  EXPECT_EQ(write_packet_observer_peers({}), nlohmann::json::array());
  ptp::PtpPacketObservation peer = sample();
  peer.peer_slot = 0;
  peer.scope.vlan_id = 12;
  const std::vector<ptp::PtpPacketObservation> peers{peer, sample()};
  const nlohmann::json array = write_packet_observer_peers(peers);
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0]["peer_slot"], 0);
  EXPECT_EQ(array[0]["scope"]["vlan_id"], 12);
  EXPECT_EQ(array[1]["peer_slot"], nullptr);
  EXPECT_EQ(write_packet_observer_global(sample())["schema"], "tolvane.ptp_packets.v2");
}

// The time value's "uncertainty_ns": a known uncertainty as its decimal string, an unknown one
// as null.
TEST(PtpObservationWriters, UncertaintyMember) {
  nlohmann::json value = nlohmann::json::object();
  ptp::write_uncertainty_ns(value, std::nullopt);
  EXPECT_TRUE(value["uncertainty_ns"].is_null());
  ptp::write_uncertainty_ns(value, kObservationMax);
  EXPECT_EQ(value["uncertainty_ns"], "18446744073709551615");
  ptp::CaptureTimestamp timestamp;
  timestamp.uncertainty_ns = 0;
  EXPECT_EQ(ptp::write_capture_timestamp(timestamp)["uncertainty_ns"], "0");
}

}  // namespace
}  // namespace status
