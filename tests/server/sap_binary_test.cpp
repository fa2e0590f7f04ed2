// SAP discovery of the real tolvane-monitor against ffmpeg's SAP announcer. The monitor runs in a
// network namespace of its own, ffmpeg in a second one, joined by a veth pair (over loopback
// ffmpeg announces origin 0.0.0.0, which the listener refuses). curl drives the operator API;
// python3 captures an announcement with a plain socket and sends the one-line withdrawal.
// Needs root for the namespaces; skipped with the reason where they cannot be made.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/monitor_node.hpp"
#include "support/veth_namespaces.hpp"

namespace {

using namespace std::chrono_literals;

// Prints the first SAP datagram received on 224.2.127.254 as "<sender> <hex>".
constexpr const char* kCaptureScript = R"(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(('', 9875))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack('4s4s', socket.inet_aton('224.2.127.254'), socket.inet_aton(sys.argv[1])))
s.settimeout(30)
while True:
    d, a = s.recvfrom(65536)
    if d[0] & 0x04 == 0:
        print(a[0], d.hex(), flush=True)
        break
)";

// Sends a SAP datagram given in hex to 224.2.127.254:9875 from the given local address.
constexpr const char* kSendScript = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))
s.sendto(bytes.fromhex(sys.argv[2]), ('224.2.127.254', 9875))
)";

using test_support::CurlAnswer;

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string bytes_of(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class SapBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* program : {"ffmpeg", "curl", "python3", "ip"}) {
      if (test_support::run_program({program, program == std::string("ip") ? "-V" : "--version"})
                  .status != 0 &&
          test_support::run_program({program, "-version"}).status != 0)
        GTEST_SKIP() << program << " is not installed";
    }
    switch (net_.make("tvsap", "tvs")) {
      case test_support::VethNamespaces::Made::NoNamespaces:
        GTEST_SKIP() << "cannot create network namespaces";
      case test_support::VethNamespaces::Made::NoPair:
        GTEST_SKIP() << "cannot join the network namespaces with a veth pair";
      case test_support::VethNamespaces::Made::Yes:
        break;
    }

    node_.write_config(R"({"version":1,"sources":[]})");
    node_.run_inside({"ip", "netns", "exec", net_.monitor_ns});
    ASSERT_TRUE(node_.start({"--pcm-ring-ms", "200"})) << node_.ready();
  }

  void TearDown() override {
    peer_.reset();
    node_.stop();
    net_.remove();
  }

  CurlAnswer curl(const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = {}) {
    return node_.curl(method, path, token, body);
  }
  nlohmann::json view() {
    const CurlAnswer a = curl("GET", "/api/v1/sap", test_support::kAdminToken);
    EXPECT_EQ(a.status, 200u) << a.body;
    return nlohmann::json::parse(a.body, nullptr, false);
  }
  // The view once `done` holds, polled for at most `limit`.
  nlohmann::json view_when(const std::function<bool(const nlohmann::json&)>& done,
                           std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json v = view();
    while (!done(v) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      v = view();
    }
    return v;
  }
  void start_ffmpeg(const std::string& codec, const std::string& channels, const std::string& url) {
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
                                           channels,
                                           "-c:a",
                                           codec,
                                           "-f",
                                           "sap",
                                           url});
    ASSERT_TRUE(peer_->started());
  }
  // Ends ffmpeg as an operator would (it then sends its deletion).
  void stop_ffmpeg() {
    if (!peer_) return;
    peer_->signal(SIGINT);
    peer_->wait(10s);
    peer_.reset();
  }
  std::uint64_t generation() { return view()["generation"].get<std::uint64_t>(); }
  CurlAnswer listen_on(const std::string& interface) {
    return curl("PUT", "/api/v1/sap", test_support::kAdminToken,
                R"({"expected_generation":)" + std::to_string(generation()) + R"(,"interface":")" +
                    interface + R"("})");
  }

  test_support::MonitorNode node_{"sap-binary"};
  test_support::VethNamespaces net_;
  std::optional<test_support::ChildProcess> peer_;
};

TEST_F(SapBinary, FfmpegAnnouncementIsListedServedWithdrawnAndRefusedForAdoption) {
  // Guards over curl.
  EXPECT_EQ(curl("GET", "/api/v1/sap", "").status, 401u);
  EXPECT_EQ(curl("GET", "/api/v1/sap", test_support::kViewerToken).status, 403u);
  EXPECT_EQ(
      curl("PUT", "/api/v1/sap", test_support::kViewerToken, R"({"expected_generation":0})").status,
      403u);
  EXPECT_EQ(curl("PUT", "/api/v1/sap", "", R"({"interface":null})").status, 422u)
      << "the body is read before the guard";
  const nlohmann::json initial = view();
  EXPECT_EQ(initial["status"], "disabled");
  EXPECT_EQ(initial["generation"], 0);
  EXPECT_EQ(initial["groups"], nlohmann::json::parse(R"(["224.2.127.254","239.255.255.255"])"));

  const CurlAnswer listening = listen_on(net_.monitor_if);
  ASSERT_EQ(listening.status, 200u) << listening.body;
  EXPECT_EQ(nlohmann::json::parse(listening.body)["status"], "listening");

  test_support::ChildProcess capture(
      {"ip", "netns", "exec", net_.monitor_ns, "python3", "-c", kCaptureScript, "10.77.0.1"});
  std::this_thread::sleep_for(300ms);
  start_ffmpeg("pcm_s24be", "2", "sap://239.69.1.1:5004");
  const std::string captured_line = capture.read_out_lines(1, 30s);
  ASSERT_FALSE(captured_line.empty()) << "no SAP announcement captured";
  const std::string captured = bytes_of(captured_line.substr(
      captured_line.find(' ') + 1, captured_line.find('\n') - captured_line.find(' ') - 1));
  ASSERT_GT(captured.size(), 8u);

  nlohmann::json v = view_when([](const auto& j) { return j["streams"].size() == 1; }, 20s);
  ASSERT_EQ(v["streams"].size(), 1u) << v.dump();
  const nlohmann::json stream = v["streams"][0];
  EXPECT_EQ(stream["name"], "No Name");
  EXPECT_EQ(stream["format"], "L24");
  EXPECT_EQ(stream["sample_rate"], 48000);
  EXPECT_EQ(stream["channels"], 2);
  EXPECT_EQ(stream["source"], "239.69.1.1/255");
  EXPECT_EQ(stream["ssrc"], nullptr);
  EXPECT_EQ(stream["origin"], "10.77.0.2");
  EXPECT_EQ(stream["sender"], "10.77.0.2");
  EXPECT_EQ(stream["interface"], net_.monitor_if);
  EXPECT_EQ(stream["state"], "active");
  EXPECT_EQ(stream["compatible"], true);
  ASSERT_TRUE(stream["reason"].is_string()) << stream.dump();
  EXPECT_TRUE(stream["reason"].get<std::string>().starts_with("Analysis only: ")) << stream.dump();
  EXPECT_EQ(v["counters"]["invalid"], 0);

  // The SDP route gives back exactly the bytes the plain socket captured.
  const std::string id = stream["id"];
  const std::string version = stream["version"];
  const CurlAnswer sdp =
      curl("GET", "/api/v1/sap/sdp?id=" + id + "&version=" + version, test_support::kAdminToken);
  ASSERT_EQ(sdp.status, 200u) << sdp.body;
  std::string payload = captured.substr(8);
  const std::string typed = std::string("application/sdp") + '\0';
  if (payload.starts_with(typed)) payload = payload.substr(typed.size());
  const nlohmann::json document = nlohmann::json::parse(sdp.body);
  EXPECT_EQ(document["sdp"], payload);
  EXPECT_EQ(sdp.body.substr(0, 7), R"({"id":")") << "the record's member order";
  EXPECT_EQ(
      curl("GET", "/api/v1/sap/sdp?id=" + id + "&version=" + version, test_support::kViewerToken)
          .status,
      403u);

  // Adoption: the route's checks pass; the activation refuses native sources on this build.
  const CurlAnswer config = curl("GET", "/api/v1/config", test_support::kAdminToken);
  const std::uint64_t revision =
      nlohmann::json::parse(config.body)["desired_revision"].get<std::uint64_t>();
  const std::string body = R"({"id":")" + id + R"(","version":")" + version +
                           R"(","expected_revision":)" + std::to_string(revision) +
                           R"(,"source_id":"ffmpeg","label":"ffmpeg","ssrc":1})";
  EXPECT_EQ(curl("POST", "/api/v1/sap/monitor", test_support::kViewerToken, body).status, 403u);
  const CurlAnswer adopted = curl("POST", "/api/v1/sap/monitor", test_support::kAdminToken, body);
  EXPECT_EQ(adopted.status, 409u);
  EXPECT_EQ(adopted.body, R"({"error":"native sources require the single-process RTC runtime"})");

  // ffmpeg's own deletion at its end carries the whole SDP: refused as invalid, the entry stays.
  stop_ffmpeg();
  v = view_when([](const auto& j) { return j["counters"]["invalid"] != 0; }, 10s);
  EXPECT_EQ(v["counters"]["invalid"], 1) << v.dump();
  ASSERT_EQ(v["streams"].size(), 1u);
  EXPECT_EQ(v["streams"][0]["state"], "active");

  // The one-line deletion with the announcement's origin and hash withdraws it.
  const std::size_t origin_at = payload.find("o=");
  const std::string origin_line =
      payload.substr(origin_at, payload.find("\r\n", origin_at) - origin_at);
  std::string deletion = captured.substr(0, 8);
  deletion[0] = static_cast<char>(deletion[0] | 0x04);
  deletion += origin_line;
  const auto sent = test_support::run_program({"ip", "netns", "exec", net_.peer_ns, "python3", "-c",
                                               kSendScript, "10.77.0.2", hex_of(deletion)});
  ASSERT_EQ(sent.status, 0);
  v = view_when([](const auto& j) { return j["counters"]["withdrawals"] != 0; }, 10s);
  EXPECT_EQ(v["counters"]["withdrawals"], 1) << v.dump();
  EXPECT_EQ(v["streams"][0]["state"], "withdrawn");
  const CurlAnswer withdrawn = curl("POST", "/api/v1/sap/monitor", test_support::kAdminToken, body);
  EXPECT_EQ(withdrawn.status, 409u);
  EXPECT_EQ(withdrawn.body,
            R"({"error":"announcement is stale or withdrawn; wait for a fresh announcement"})");

  // A 16-bit, eight-channel announcer after a new listener (both of ffmpeg's sessions have the
  // same origin line, so the same identity).
  ASSERT_EQ(listen_on(net_.monitor_if).status, 200u);
  start_ffmpeg("pcm_s16be", "8", "sap://239.69.1.2:5006");
  v = view_when([](const auto& j) { return j["streams"].size() == 1; }, 20s);
  ASSERT_EQ(v["streams"].size(), 1u) << v.dump();
  EXPECT_EQ(v["streams"][0]["format"], "L16");
  EXPECT_EQ(v["streams"][0]["channels"], 8);
  EXPECT_EQ(v["streams"][0]["source"], "239.69.1.2/255");
  EXPECT_EQ(v["counters"]["withdrawals"], 0);
  stop_ffmpeg();

  // Stopping the listener: disabled, no streams.
  const CurlAnswer stopped =
      curl("PUT", "/api/v1/sap", test_support::kAdminToken,
           R"({"expected_generation":)" + std::to_string(generation()) + R"(,"interface":null})");
  ASSERT_EQ(stopped.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(stopped.body)["status"], "disabled");
  EXPECT_EQ(nlohmann::json::parse(stopped.body)["streams"], nlohmann::json::array());
}

}  // namespace
