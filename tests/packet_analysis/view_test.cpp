// The packet agreement view: payload length and timestamp step against the declared fixed
// packetization, and every reason for "unknown".
#include "packet_analysis/view.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/model_fixtures.hpp"

namespace packet_analysis {
namespace {

constexpr std::uint64_t kViewNow = 10'000'000'000;

config::SourceConfig view_l24_source() {
  config::SourceConfig s = test_support::native_source("studio-a", 2);
  s.format = config::PcmFormat::L24;
  s.ssrc = 0x1234;
  return s;
}

PacketAnalysis view_observation(std::uint32_t payload_bytes) {
  PacketAnalysis r;
  r.well_formed_packets = 10;
  r.last_observed_ns = kViewNow - 1000;
  r.observed_ssrc = 0x1234;
  r.observed_payload_bytes = payload_bytes;
  return r;
}

TEST(PacketAnalysisView, PayloadLengthAgainstTheDeclaration) {
  const config::SourceConfig s = view_l24_source();
  for (const auto& [bytes, status] : {std::pair{288u, "consistent"}, std::pair{289u, "mismatch"}}) {
    const PacketAnalysis r = view_observation(bytes);
    const nlohmann::json v = build_packet_analysis_view(s, &r, kViewNow);
    EXPECT_EQ(v["basis"], "agreement with declared fixed packetization; not conformance");
    EXPECT_EQ(v["payload_length"]["status"], status);
    EXPECT_EQ(v["payload_length"]["expected"], 288);
    EXPECT_EQ(v["payload_length"]["observed"], bytes);
    EXPECT_EQ(v["timestamp_step"]["status"], "unknown");
  }
}

TEST(PacketAnalysisView, TimestampStepCountsLostPackets) {
  const config::SourceConfig s = view_l24_source();
  PacketAnalysis r = view_observation(288);
  r.timestamp_check_available = true;
  r.observed_sequence_delta = 2;
  r.observed_timestamp_delta = 96;
  nlohmann::json v = build_packet_analysis_view(s, &r, kViewNow);
  EXPECT_EQ(v["timestamp_step"]["status"], "consistent");
  EXPECT_EQ(v["timestamp_step"]["expected"], 96);
  EXPECT_EQ(v["timestamp_step"]["sequence_delta"], 2);
  r.observed_sequence_delta = 0;
  v = build_packet_analysis_view(s, &r, kViewNow);
  EXPECT_EQ(v["timestamp_step"]["status"], "unknown");
  EXPECT_EQ(v["timestamp_step"]["reason"],
            "No current forward same-identity RTP pair; duplicate/reordered packets provide no "
            "new step evidence");
}

TEST(PacketAnalysisView, UnknownReasons) {
  config::SourceConfig sdp = view_l24_source();
  sdp.original_sdp = "v=0";
  const PacketAnalysis fresh = view_observation(288);
  nlohmann::json v = build_packet_analysis_view(sdp, &fresh, kViewNow);
  EXPECT_EQ(v["payload_length"]["reason"], "RTP clock rate or fixed packet time is undeclared");
  EXPECT_EQ(v["timestamp_step"]["status"], "unknown");

  const config::SourceConfig s = view_l24_source();
  PacketAnalysis old = view_observation(288);
  old.last_observed_ns = kViewNow - 1'000'000'001;
  v = build_packet_analysis_view(s, &old, kViewNow);
  EXPECT_EQ(v["payload_length"]["reason"], "No recent matching RTP observation");
  old.last_observed_ns = kViewNow - 1'000'000'000;
  EXPECT_EQ(build_packet_analysis_view(s, &old, kViewNow)["payload_length"]["status"],
            "consistent");
  PacketAnalysis other = view_observation(288);
  other.observed_ssrc = 0x99;
  EXPECT_EQ(build_packet_analysis_view(s, &other, kViewNow)["payload_length"]["reason"],
            "No recent matching RTP observation");
  EXPECT_EQ(build_packet_analysis_view(s, nullptr, kViewNow)["payload_length"]["status"],
            "unknown");
}

}  // namespace
}  // namespace packet_analysis
