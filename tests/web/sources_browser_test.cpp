// The Sources and System workspaces of the real tolvane-monitor in Chromium
// (tests/browser/sources_page.mjs): ffmpeg's SAP announcer in a second network namespace is
// listed, previewed with its exact SDP and subscribed; the source editor saves with its loaded
// revision and stays blocked with its draft after a refusal; the retained SDP of a configured
// source shows the digest sha256sum gives; the checker editor and the update check show the
// server's answers. A RAVENNA session announced by python3-zeroconf is previewed with the SDP
// its RTSP peer serves, and the source catalogue reader reads the real GET /api/v1/sources. The
// monitor, node and Chromium share the monitor's namespace (its loopback).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/monitor_node.hpp"
#include "support/veth_namespaces.hpp"

namespace {

using namespace std::chrono_literals;

// The system interpreter: its packages carry zeroconf.
constexpr const char* kPython = "/usr/bin/python3";

// Announces one RAVENNA session "Fixed" on port 9554 until killed.
constexpr const char* kAnnounceScript = R"(
import socket, sys, threading
from zeroconf import IPVersion, ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
info = ServiceInfo('_ravenna_session._sub._rtsp._tcp.local.', 'Fixed._rtsp._tcp.local.',
                   addresses=[socket.inet_aton(sys.argv[1])], port=9554, server='studio.local.')
zc.register_service(info, allow_name_change=False)
print('registered', flush=True)
threading.Event().wait()
)";

// Answers every DESCRIBE on address:9554 with the SDP file.
constexpr const char* kResponderScript = R"(
import socket, sys
sdp = open(sys.argv[2], 'rb').read()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 9554))
s.listen(8)
print('listening', flush=True)
while True:
    c, _ = s.accept()
    data = b''
    while b'\r\n\r\n' not in data:
        piece = c.recv(4096)
        if not piece:
            break
        data += piece
    c.sendall(b'RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: '
              + str(len(sdp)).encode() + b'\r\n\r\n' + sdp)
    c.close()
)";

constexpr std::string_view kHttpSource =
    R"({"source_id":"0123456789abcdef0123456789abcdef","label":"Radio","kind":"http_ogg_opus",)"
    R"("profile":"stereo_48k_20ms_v1","url":"https://radio.example/live",)"
    R"("transport_policy":"verified_https"})";

// The retained SDP of the configured source "retained", with CR LF line ends.
constexpr std::string_view kRetainedSdp =
    "v=0\r\no=- 1 1 IN IP4 10.77.0.2\r\ns=Retained\r\nc=IN IP4 239.69.9.9/32\r\nt=0 0\r\n"
    "m=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1\r\n";

std::string native_source(std::string_view id, int port) {
  return nlohmann::json{
      {"source_id", id},      {"label", "Studio"},      {"channels", 2},
      {"sample_rate", 48000}, {"address", "239.1.2.3"}, {"port", port},
      {"payload_type", 96},   {"ssrc", 1234},           {"media_interface", "eth0"}}
      .dump();
}

class SourcesBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_dir_ = std::filesystem::path(TOLVANE_FIXTURES_DIR) / "../browser";
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* program : {"ffmpeg", "node", "sha256sum"}) {
      if (test_support::run_program({program, "--version"}).status != 0 &&
          test_support::run_program({program, "-version"}).status != 0)
        GTEST_SKIP() << program << " is not installed";
    }
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!std::filesystem::exists(browser_dir_ / "node_modules/playwright-core"))
      GTEST_SKIP() << "playwright-core is not installed (npm install in tests/browser)";
    switch (net_.make("tvsrc", "tvr")) {
      case test_support::VethNamespaces::Made::NoNamespaces:
        GTEST_SKIP() << "cannot create network namespaces";
      case test_support::VethNamespaces::Made::NoPair:
        GTEST_SKIP() << "cannot join the network namespaces with a veth pair";
      case test_support::VethNamespaces::Made::Yes:
        break;
    }
    const nlohmann::json retained{{"source_id", "retained"},
                                  {"label", "Retained"},
                                  {"channels", 2},
                                  {"format", "L24"},
                                  {"sample_rate", 48000},
                                  {"samples_per_packet", 48},
                                  {"advertised_packet_time_ms", 1},
                                  {"address", "239.69.9.9"},
                                  {"port", 5004},
                                  {"payload_type", 97},
                                  {"ssrc", 4242},
                                  {"media_interface", "eth0"},
                                  {"original_sdp", kRetainedSdp}};
    node_.write_config(R"({"version":1,"sources":[)" + native_source("studio", 5004) + "," +
                       native_source("studio-b", 5006) + "," + retained.dump() +
                       R"(],"http_audio_sources":[)" + std::string(kHttpSource) + "]}");
    test_support::write_private_file(node_.path("retained.sdp"), kRetainedSdp);
    node_.run_inside({"ip", "netns", "exec", net_.monitor_ns});
    ASSERT_TRUE(node_.start()) << node_.ready();
    peer_.emplace(std::vector<std::string>{"ip",
                                           "netns",
                                           "exec",
                                           net_.peer_ns,
                                           "ffmpeg",
                                           "-hide_banner",
                                           "-loglevel",
                                           "error",
                                           "-re",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "sine=sample_rate=48000",
                                           "-ac",
                                           "2",
                                           "-c:a",
                                           "pcm_s24be",
                                           "-f",
                                           "sap",
                                           "sap://239.69.1.1:5004"});
    ASSERT_TRUE(peer_->started());
    // The RAVENNA peers, where the system python3 has zeroconf.
    if (test_support::run_program({kPython, "-c", "import zeroconf"}).status == 0) {
      responder_.emplace(std::vector<std::string>{"ip", "netns", "exec", net_.peer_ns, kPython,
                                                  "-c", kResponderScript, "10.77.0.2",
                                                  ravenna_sdp()});
      ASSERT_NE(responder_->read_out_lines(1, 20s).find("listening"), std::string::npos);
      announcer_.emplace(std::vector<std::string>{"ip", "netns", "exec", net_.peer_ns, kPython,
                                                  "-c", kAnnounceScript, "10.77.0.2"});
      ASSERT_NE(announcer_->read_out_lines(1, 30s).find("registered"), std::string::npos);
    }
  }

  static std::string ravenna_sdp() {
    return std::string(TOLVANE_FIXTURES_DIR) + "/ravenna/fixed_multicast.sdp";
  }

  void TearDown() override {
    for (auto* peer : {&announcer_, &responder_}) {
      if (*peer) {
        (*peer)->signal(SIGKILL);
        (*peer)->wait(5s);
        peer->reset();
      }
    }
    if (peer_) {
      peer_->signal(SIGINT);
      peer_->wait(10s);
      peer_.reset();
    }
    node_.stop();
    net_.remove();
  }

  std::filesystem::path browser_dir_;
  test_support::MonitorNode node_{"sources-browser"};
  test_support::VethNamespaces net_;
  std::optional<test_support::ChildProcess> peer_, responder_, announcer_;
};

TEST_F(SourcesBrowser, DiscoversPreviewsSubscribesEditsAndShowsSystemAnswers) {
  const auto digest = test_support::run_program({"sha256sum", node_.path("retained.sdp")});
  ASSERT_EQ(digest.status, 0);
  const std::string sha256 = digest.out.substr(0, 64);
  const std::filesystem::path shots =
      std::filesystem::path(TOLVANE_MONITOR_BINARY).parent_path() / "browser-screenshots/sources";
  std::vector<std::string> page{"ip",
                                "netns",
                                "exec",
                                net_.monitor_ns,
                                "node",
                                (browser_dir_ / "sources_page.mjs").string(),
                                node_.base_url() + "/",
                                test_support::kAdminToken,
                                shots.string(),
                                net_.monitor_if,
                                "retained",
                                sha256};
  if (announcer_) page.insert(page.end(), {"Fixed", ravenna_sdp()});
  const auto run = test_support::run_program(page);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "ok\n");
}

TEST_F(SourcesBrowser, CatalogueReaderReadsTheServersSources) {
  const auto run =
      test_support::run_program({"ip", "netns", "exec", net_.monitor_ns, "node",
                                 (browser_dir_ / "catalogue_reader.mjs").string(),
                                 node_.base_url() + "/", test_support::kAdminToken,
                                 "studio:native_aes67,studio-b:native_aes67,retained:native_aes67,"
                                 "0123456789abcdef0123456789abcdef:http_ogg_opus"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "ok\n");
}

// The NMOS panel behind the scripted front (the full server refuses the NMOS writes): the token
// only in the PUT body and never kept, a preview that expires locally.
TEST(NmosScripted, TokenStaysInTheRequestAndPreviewsExpire) {
  const std::filesystem::path browser_dir =
      std::filesystem::path(TOLVANE_FIXTURES_DIR) / "../browser";
  if (test_support::run_program({"node", "--version"}).status != 0)
    GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  if (!std::filesystem::exists(browser_dir / "node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed (npm install in tests/browser)";
  test_support::MonitorNode node("nmos-scripted");
  node.write_config(R"({"version":1,"sources":[]})");
  ASSERT_TRUE(node.start()) << node.ready();
  const std::filesystem::path shots =
      std::filesystem::path(TOLVANE_MONITOR_BINARY).parent_path() / "browser-screenshots/nmos";
  const auto run =
      test_support::run_program({"node", (browser_dir / "nmos_scripted.mjs").string(),
                                 node.base_url(), test_support::kAdminToken, shots.string()});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "ok\n");
  node.stop();
}

}  // namespace
