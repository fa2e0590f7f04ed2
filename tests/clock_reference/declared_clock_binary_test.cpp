// The real tolvane-monitor with a configured two-leg source whose SDP declares a reference clock
// and a media clock per leg: GET /api/v1/state shows its declared clock checks, the references
// leg by leg, and no comparison, since nothing of the source is captured.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/sdp.hpp"
#include "config/source.hpp"
#include "support/monitor_node.hpp"
#include "support/tokens.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view kLegA = "ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0";
constexpr std::string_view kLegB = "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:domain-nmbr=1";

// Two sections named B and A, the DUP group naming A first: A's section is leg A.
std::string two_leg_sdp() {
  return "v=0\r\no=- 5 0 IN IP4 192.168.1.10\r\ns=Redundant\r\nt=0 0\r\na=group:DUP A B\r\n"
         "m=audio 5004 RTP/AVP 96\r\nc=IN IP4 239.70.1.1/32\r\na=rtpmap:96 L24/48000/2\r\n"
         "a=ptime:1\r\na=ts-refclk:" +
         std::string(kLegB) +
         "\r\na=mediaclk:direct=0 rate=1/1\r\na=mid:B\r\n"
         "m=audio 5004 RTP/AVP 96\r\nc=IN IP4 239.69.1.1/32\r\na=rtpmap:96 L24/48000/2\r\n"
         "a=ptime:1\r\na=ts-refclk:" +
         std::string(kLegA) + "\r\na=mediaclk:direct=1200\r\na=mid:A\r\n";
}

TEST(DeclaredClockBinary, StateShowsReferencesPerLegWithoutEvidence) {
  auto source = config::parse_source_sdp("stage", "Stage", two_leg_sdp(), 1234, "eth0", true, true);
  ASSERT_TRUE(source.has_value()) << source.error();
  ASSERT_TRUE(source->leg_b.has_value());
  source->leg_b->media_interface = "eth1";
  source->enabled = true;

  if (!test_support::have_program("curl")) GTEST_SKIP() << "curl is not installed";
  test_support::MonitorNode node("clock-checks-binary");
  node.write_config(R"({"version":1,"sources":[)" + config::source_config_text(*source) + "]}");
  ASSERT_TRUE(node.start()) << node.ready();
  // The live state publishes the source shortly after the start.
  json state;
  const json* stage = nullptr;
  for (int attempt = 0; attempt < 50 && stage == nullptr; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const test_support::CurlAnswer answer =
        node.curl("GET", "/api/v1/state", test_support::kViewerToken);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    state = json::parse(answer.body);
    for (const json& s : state["sources"])
      if (s["source_id"] == "stage") stage = &s;
  }
  node.stop();
  ASSERT_NE(stage, nullptr) << state["sources"].dump();
  const json& checks = (*stage)["declared_clock_checks"];
  EXPECT_EQ(checks["status"], "unknown");
  EXPECT_EQ(checks["source_observation_current"], false);
  EXPECT_EQ(checks["nominal_rtp_rate_hz"], 48000);
  EXPECT_EQ(checks["source"], "https://www.rfc-editor.org/rfc/rfc7273");
  EXPECT_EQ(checks["rtp_ptp_alignment"]["status"], "unsupported");
  ASSERT_EQ(checks["legs"].size(), 2u) << checks.dump(1);

  const json& a = checks["legs"][0];
  EXPECT_EQ(a["leg"], "A");
  EXPECT_EQ(a["interface"], "eth0");
  EXPECT_EQ(a["evidence"], "source_unavailable");
  EXPECT_EQ(a["status"], "unknown");
  EXPECT_EQ(a["reference_scope"], "media");
  EXPECT_EQ(a["references"], json::array({kLegA}));
  EXPECT_EQ(a["media_clocks"], json::array({"direct=1200"}));
  EXPECT_EQ(a["reference_checks"][0]["status"], "unknown");
  EXPECT_EQ(a["reference_checks"][0]["grandmaster"]["expected"], "39a794fffe07cbd0");
  EXPECT_EQ(a["media_relationships"][0]["offset_ticks"], "1200");
  EXPECT_EQ(a["media_relationships"][0]["effective_rate_numerator"], "48000");

  const json& b = checks["legs"][1];
  EXPECT_EQ(b["leg"], "B");
  EXPECT_EQ(b["interface"], "eth1");
  EXPECT_EQ(b["evidence"], "source_unavailable");
  EXPECT_EQ(b["references"], json::array({kLegB}));
  EXPECT_EQ(b["reference_checks"][0]["domain"]["expected"], 1);
  EXPECT_EQ(b["media_relationships"][0]["relationship"], "direct");
  EXPECT_EQ(b["media_relationships"][0]["status"], "declared");
}

}  // namespace
