// RAVENNA discovery of the real tolvane-monitor against real peers. The monitor runs in a network
// namespace of its own; in a second one, joined by a veth pair, python3-zeroconf announces the
// sessions (subtype PTR, SRV, TXT and A), the GStreamer RTSP server library serves two mounts,
// and a python3 socket serves a fixed multicast SDP. curl drives the operator API. Needs root for
// the namespaces and the system python3 with zeroconf and the GStreamer bindings; skipped with the
// reason where they are missing.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "support/monitor_node.hpp"
#include "support/veth_namespaces.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::CurlAnswer;

// The system interpreter: its packages carry zeroconf and the GStreamer bindings.
constexpr const char* kPython = "/usr/bin/python3";

// Announces services until SIGTERM, then unregisters them (TTL 0 goodbyes). Each argument is
// "type|instance|port|path" (path empty: no TXT path).
constexpr const char* kAnnounceScript = R"(
import signal, socket, sys, threading
from zeroconf import IPVersion, ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
infos = []
for spec in sys.argv[2:]:
    type_, instance, port, path = spec.split('|')
    props = {'path': path} if path else {}
    info = ServiceInfo(type_, instance + '._rtsp._tcp.local.', addresses=[socket.inet_aton(sys.argv[1])],
                       port=int(port), properties=props, server='studio.local.')
    zc.register_service(info, allow_name_change=False)
    infos.append(info)
print('registered', flush=True)
done = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: done.set())
done.wait()
for info in infos:
    zc.unregister_service(info)
zc.close()
print('unregistered', flush=True)
)";

// The GStreamer RTSP server on address:8554 with two mounts of one live L24 stream.
constexpr const char* kRtspServerScript = R"(
import sys, gi
gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address(sys.argv[1])
server.set_service('8554')
mounts = server.get_mount_points()
for path in ('/by-name/Mic%201', '/stream/7'):
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch('( audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! rtpL24pay name=pay0 pt=98 )')
    factory.set_shared(True)
    mounts.add_factory(path, factory)
server.attach(None)
print('serving', flush=True)
GLib.MainLoop().run()
)";

// Answers every DESCRIBE on address:9554 with the SDP file.
constexpr const char* kFixedResponderScript = R"(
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

// One DESCRIBE over a plain socket, printing the body.
constexpr const char* kDescribeScript = R"(
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
c.sendall(('DESCRIBE rtsp://studio.local:%s%s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n'
           'User-Agent: tolvane-monitor\r\nConnection: close\r\n\r\n' % (sys.argv[2], sys.argv[3])).encode())
data = b''
while True:
    piece = c.recv(4096)
    if not piece:
        break
    data += piece
    head, sep, body = data.partition(b'\r\n\r\n')
    if sep:
        length = [int(l.split(b':', 1)[1]) for l in head.split(b'\r\n') if l.lower().startswith(b'content-length:')]
        if length and len(body) >= length[0]:
            break
sys.stdout.write(data.partition(b'\r\n\r\n')[2].decode())
)";

// The SDP without the lines GStreamer draws anew for every DESCRIBE.
std::string without_drawn_lines(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("o=") || line.find("cname") != std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

class RavennaBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* program : {"curl", "ip"}) {
      if (test_support::run_program({program, program == std::string("ip") ? "-V" : "--version"})
              .status != 0)
        GTEST_SKIP() << program << " is not installed";
    }
    if (test_support::run_program(
            {kPython, "-c",
             "import zeroconf, gi; gi.require_version('GstRtspServer', '1.0'); "
             "from gi.repository import GstRtspServer"})
            .status != 0)
      GTEST_SKIP() << "python3-zeroconf or the GStreamer RTSP server bindings are not installed";
    switch (net_.make("tvrv", "tvr")) {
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
    for (auto* peer : {&announcer_, &rtsp_server_, &responder_}) {
      if (*peer) {
        (*peer)->signal(SIGKILL);
        (*peer)->wait(5s);
        peer->reset();
      }
    }
    node_.stop();
    net_.remove();
  }

  std::vector<std::string> in_peer(std::vector<std::string> command) const {
    command.insert(command.begin(), {"ip", "netns", "exec", net_.peer_ns});
    return command;
  }
  CurlAnswer curl(const std::string& method, const std::string& path,
                  const std::string& body = {}) {
    return node_.curl(method, path, test_support::kAdminToken, body);
  }
  nlohmann::json view() {
    const CurlAnswer a = curl("GET", "/api/v1/ravenna");
    EXPECT_EQ(a.status, 200u) << a.body;
    return nlohmann::json::parse(a.body, nullptr, false);
  }
  nlohmann::json view_when(const std::function<bool(const nlohmann::json&)>& done,
                           std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json v = view();
    while (!done(v) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(250ms);
      v = view();
    }
    return v;
  }
  static const nlohmann::json* stream_named(const nlohmann::json& v, const std::string& name) {
    for (const auto& s : v["streams"])
      if (s["name"] == name) return &s;
    return nullptr;
  }
  CurlAnswer preview(const nlohmann::json& stream, const std::string& extra = {}) {
    return curl("POST", "/api/v1/ravenna/preview",
                R"({"id":")" + stream["id"].get<std::string>() + R"(","version":")" +
                    stream["version"].get<std::string>() + "\"" + extra + "}");
  }
  CurlAnswer monitor(const nlohmann::json& stream, const std::string& token) {
    const CurlAnswer config = curl("GET", "/api/v1/config");
    const std::uint64_t revision =
        nlohmann::json::parse(config.body)["desired_revision"].get<std::uint64_t>();
    return curl("POST", "/api/v1/ravenna/monitor",
                R"({"id":")" + stream["id"].get<std::string>() + R"(","version":")" +
                    stream["version"].get<std::string>() + R"(","preview_token":")" + token +
                    R"(","expected_revision":)" + std::to_string(revision) +
                    R"(,"source_id":"ravenna-1","label":"RAVENNA 1","ssrc":305419896})");
  }

  test_support::MonitorNode node_{"ravenna-binary"};
  test_support::VethNamespaces net_;
  std::optional<test_support::ChildProcess> announcer_, rtsp_server_, responder_;
};

TEST_F(RavennaBinary, ZeroconfSessionsArePreviewedMonitoredAndWithdrawn) {
  EXPECT_EQ(node_.curl("GET", "/api/v1/ravenna", "").status, 401u);
  EXPECT_EQ(node_.curl("GET", "/api/v1/ravenna", test_support::kViewerToken).status, 403u);
  const nlohmann::json initial = view();
  EXPECT_EQ(initial["status"], "disabled");
  EXPECT_EQ(initial["generation"], 0);
  const CurlAnswer listening =
      curl("PUT", "/api/v1/ravenna",
           R"({"expected_generation":0,"interface":")" + net_.monitor_if + "\"}");
  ASSERT_EQ(listening.status, 200u) << listening.body;
  EXPECT_EQ(nlohmann::json::parse(listening.body)["status"], "listening");

  rtsp_server_.emplace(in_peer({kPython, "-c", kRtspServerScript, "10.77.0.2"}));
  ASSERT_NE(rtsp_server_->read_out_lines(1, 20s).find("serving"), std::string::npos);
  responder_.emplace(in_peer({kPython, "-c", kFixedResponderScript, "10.77.0.2",
                              std::string(TOLVANE_FIXTURES_DIR) + "/ravenna/fixed_multicast.sdp"}));
  ASSERT_NE(responder_->read_out_lines(1, 20s).find("listening"), std::string::npos);
  announcer_.emplace(in_peer({kPython, "-c", kAnnounceScript, "10.77.0.2",
                              "_ravenna_session._sub._rtsp._tcp.local.|Mic 1|8554|",
                              "_ravenna._sub._rtsp._tcp.local.|Stream 7|8554|/stream/7",
                              "_ravenna_session._sub._rtsp._tcp.local.|Fixed|9554|"}));
  ASSERT_NE(announcer_->read_out_lines(1, 30s).find("registered"), std::string::npos)
      << "zeroconf did not register";

  nlohmann::json v =
      view_when([](const nlohmann::json& j) { return j["streams"].size() == 3; }, 30s);
  ASSERT_EQ(v["streams"].size(), 3u) << v.dump();
  const nlohmann::json mic = *stream_named(v, "Mic 1");
  EXPECT_EQ(mic["kind"], "session");
  EXPECT_EQ(mic["id"], common::sha256_hex("session:5:mic 15:_rtsp4:_tcp5:local"));
  EXPECT_EQ(mic["path"], "/by-name/Mic%201");
  EXPECT_EQ(mic["host"], "studio.local");
  EXPECT_EQ(mic["address"], "10.77.0.2");
  EXPECT_EQ(mic["port"], 8554);
  EXPECT_EQ(mic["interface"], net_.monitor_if);
  EXPECT_EQ(mic["requires_session_name"], false);
  const nlohmann::json stream7 = *stream_named(v, "Stream 7");
  EXPECT_EQ(stream7["kind"], "node");
  EXPECT_EQ(stream7["id"], common::sha256_hex("node:8:stream 75:_rtsp4:_tcp5:local"));
  EXPECT_EQ(stream7["path"], "/stream/7");
  const nlohmann::json fixed = *stream_named(v, "Fixed");
  EXPECT_EQ(fixed["path"], "/by-name/Fixed");
  EXPECT_GE(v["counters"]["received"].get<std::uint64_t>(), 1u);
  EXPECT_GE(v["counters"]["invalid"].get<std::uint64_t>(), 1u) << "zeroconf's probes are queries";

  // Preview of the GStreamer mount: the same SDP as a DESCRIBE over a plain socket, but for the
  // lines the server draws anew; monitoring then sees a changed SDP.
  const CurlAnswer previewed = preview(mic);
  ASSERT_EQ(previewed.status, 200u) << previewed.body;
  const nlohmann::json doc = nlohmann::json::parse(previewed.body);
  const auto plain =
      test_support::run_program({"ip", "netns", "exec", net_.monitor_ns, kPython, "-c",
                                 kDescribeScript, "10.77.0.2", "8554", "/by-name/Mic%201"});
  ASSERT_EQ(plain.status, 0);
  ASSERT_TRUE(plain.out.starts_with("v=0")) << plain.out;
  EXPECT_EQ(without_drawn_lines(doc["sdp"]), without_drawn_lines(plain.out));
  EXPECT_NE(doc["sdp"], plain.out) << "GStreamer draws a new origin per DESCRIBE";
  const CurlAnswer changed = monitor(mic, doc["preview_token"]);
  EXPECT_EQ(changed.status, 409u);
  EXPECT_EQ(changed.body, R"({"error":"session SDP changed; preview again before monitoring"})");
  EXPECT_EQ(preview(stream7).status, 200u) << "the node's TXT path";

  // The fixed responder: a compatible multicast SDP; this build's activation refuses native
  // sources once every route check passed.
  const CurlAnswer fixed_preview = preview(fixed);
  ASSERT_EQ(fixed_preview.status, 200u) << fixed_preview.body;
  const nlohmann::json fixed_doc = nlohmann::json::parse(fixed_preview.body);
  std::ifstream file(std::string(TOLVANE_FIXTURES_DIR) + "/ravenna/fixed_multicast.sdp",
                     std::ios::binary);
  const std::string fixture((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  EXPECT_EQ(fixed_doc["sdp"], fixture);
  EXPECT_EQ(fixed_doc["compatible"], true);
  EXPECT_EQ(fixed_doc["declared_ssrc"], 305419896);
  EXPECT_EQ(fixed_doc["interface"], net_.monitor_if);
  const CurlAnswer adopted = monitor(fixed, fixed_doc["preview_token"]);
  EXPECT_EQ(adopted.status, 409u);
  EXPECT_EQ(adopted.body, R"({"error":"native sources require the single-process RTC runtime"})");

  // The RTSP server stops: the connection fails, then the endpoint backs off.
  rtsp_server_->signal(SIGKILL);
  rtsp_server_->wait(5s);
  rtsp_server_.reset();
  const CurlAnswer refused = preview(mic);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":"RTSP connection failed"})");
  EXPECT_EQ(preview(mic).body,
            R"({"error":"RTSP endpoint is backing off after a failure; retry later"})");

  // Unregistering sends goodbyes: the services leave the list at once.
  announcer_->signal(SIGTERM);
  announcer_->wait(20s);
  announcer_.reset();
  v = view_when([](const nlohmann::json& j) { return j["streams"].empty(); }, 20s);
  EXPECT_EQ(v["streams"], nlohmann::json::array()) << v.dump();
  EXPECT_GE(v["counters"]["withdrawals"].get<std::uint64_t>(), 3u) << v.dump();
}

TEST_F(RavennaBinary, DatagramsFromAnotherPortAreRefused) {
  const CurlAnswer listening =
      curl("PUT", "/api/v1/ravenna",
           R"({"expected_generation":0,"interface":")" + net_.monitor_if + "\"}");
  ASSERT_EQ(listening.status, 200u) << listening.body;
  const std::uint64_t before = view()["counters"]["invalid"].get<std::uint64_t>();
  // A valid response with one A record, sent from port 5354 and then from 5353.
  constexpr const char* kSend = R"(
import socket, sys
msg = bytes.fromhex('000084000000000100000000') + b'\x06studio\x05local\x00' + bytes.fromhex('00010001000000780004') + socket.inet_aton('10.77.0.2')
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(('10.77.0.2', int(sys.argv[1])))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('10.77.0.2'))
s.sendto(msg, ('224.0.0.251', 5353))
)";
  // Twice from 5354: both refused before the parse (the browser's own queries, looped back from
  // port 5353, count as received and invalid too, so only the cache can tell).
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(test_support::run_program(in_peer({kPython, "-c", kSend, "5354"})).status, 0);
  nlohmann::json v = view_when(
      [before](const nlohmann::json& j) {
        return j["counters"]["invalid"].get<std::uint64_t>() >= before + 2;
      },
      10s);
  EXPECT_GE(v["counters"]["invalid"].get<std::uint64_t>(), before + 2) << v.dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(view()["counters"]["duplicates"], 0) << "never cached";
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(test_support::run_program(in_peer({kPython, "-c", kSend, "5353"})).status, 0);
  v = view_when([](const nlohmann::json& j) { return j["counters"]["duplicates"] == 1; }, 10s);
  EXPECT_EQ(v["counters"]["duplicates"], 1) << v.dump();
  EXPECT_EQ(v["streams"], nlohmann::json::array()) << "an A record alone advertises nothing";
}

}  // namespace
