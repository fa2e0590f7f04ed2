// The real tolvane-monitor serving the live state: GET /api/v1/state for both roles, the live
// event stream through curl (deltas every 200 ms, its refusals and the subscription limit), the
// session, fleet and recording loss routes, the operator API's guards and headers on them, and a
// Node follower (eventsource-parser) whose applied deltas equal a fresh GET.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/config_documents.hpp"
#include "support/http_client.hpp"
#include "support/monitor_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HttpClient;
using test_support::kAdminToken;
using test_support::kViewerToken;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

const fs::path kFollowerDir = fs::path(TOLVANE_FIXTURES_DIR) / "../browser";
constexpr std::string_view kLiveCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src "
    "'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

bool have(const std::string& program) {
  return test_support::run_program({program, "--version"}).status == 0;
}

class LiveBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = root_.path();
    ::chmod(root.c_str(), 0700);
    std::ofstream(root + "/config.json")
        << R"({"version":1,"sources":[)" << test_support::source_json("studio") << "]}";
    ::chmod((root + "/config.json").c_str(), 0600);
    std::ofstream(root + "/admin") << kAdminToken << "\n";
    std::ofstream(root + "/viewer") << kViewerToken << "\n";
    ::chmod((root + "/admin").c_str(), 0600);
    ::chmod((root + "/viewer").c_str(), 0600);
    monitor_.emplace(std::vector<std::string>{
        TOLVANE_MONITOR_BINARY, "--config", root + "/config.json", "--runtime-dir", root + "/run",
        "--data-dir", root + "/data", "--admin-token-file", root + "/admin", "--viewer-token-file",
        root + "/viewer", "--bind", "127.0.0.1:0"});
    ASSERT_TRUE(monitor_->started());
    ready_ = monitor_->read_err_lines(1, 30s);
    address_ = test_support::monitor_address(ready_);
    ASSERT_FALSE(address_.empty()) << ready_;
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
    base_ = "http://" + address_;
  }

  void TearDown() override {
    if (!monitor_ || address_.empty()) return;
    monitor_->signal(SIGTERM);
    const auto end = monitor_->wait(7s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err, ready_) << "the ready line is the only line of a clean run";
  }

  // curl's body (and, with "--include", its head) for a bounded run.
  std::string curl(std::vector<std::string> extra, const std::string& target) {
    std::vector<std::string> args = {"curl", "--silent", "--noproxy", "*"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base_ + target);
    return test_support::run_program(args).out;
  }

  json state() {
    HttpClient client(port_);
    auto answer = client.request("GET", "/api/v1/state", bearer(kViewerToken));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json();
  }

  test_support::TempDir root_{"live-binary"};
  std::optional<test_support::ChildProcess> monitor_;
  std::string ready_;
  std::string address_;
  std::string base_;
  std::uint16_t port_ = 0;
};

TEST_F(LiveBinary, StateForBothRoles) {
  HttpClient client(port_);
  for (const std::string& token : {kViewerToken, kAdminToken}) {
    auto answer = client.request("GET", "/api/v1/state", bearer(token));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer.header("content-security-policy"), std::string(kLiveCsp));
    ASSERT_TRUE(answer.header("x-tolvane-state-sampled-offset-ms"));
    EXPECT_TRUE(std::regex_match(*answer.header("x-tolvane-state-sampled-offset-ms"),
                                 std::regex("-?[0-9]+")));
    json doc = json::parse(answer.body);
    EXPECT_TRUE(
        std::regex_match(doc["_live"]["epoch"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(doc["_live"]["protocol"], 1);
    EXPECT_EQ(doc["_read_revisions"].size(), 10u);
    // The status model is filled by the capture runtime, which is not part of this build; every
    // source it shows carries its display reference.
    ASSERT_TRUE(doc["sources"].is_array());
    for (const json& source : doc["sources"])
      EXPECT_TRUE(source["recorder_view_ref"].is_string()) << source.dump();
    EXPECT_TRUE(doc["uptime_ms"].is_number_unsigned());
    EXPECT_EQ(doc["recorder_observations"]["schema_version"], 1);
    EXPECT_EQ(doc["recorder_pcm_details"]["rows"], json::array());
    EXPECT_EQ(doc["snmp"]["profile"], "disabled");
    // The state store publishes the durable configuration at start: its first revision.
    EXPECT_EQ(doc["configuration"]["desired_revision"], 1);
  }
  EXPECT_EQ(client.request("GET", "/api/v1/state").status, 401u);
  EXPECT_EQ(client.request("GET", "/api/v1/state", bearer("x" + kAdminToken)).status, 401u);
}

TEST_F(LiveBinary, LiveStreamThroughCurl) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  json first = state();
  const std::string epoch = first["_live"]["epoch"];
  const std::string revision = first["_live"]["revision"];
  const std::string auth = "Authorization: Bearer " + kViewerToken;
  std::string got = curl({"-N", "--include", "--max-time", "1.5", "-H", auth},
                         "/api/v1/live?epoch=" + epoch + "&after=" + revision);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find("content-type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("x-accel-buffering: no"), std::string::npos) << got;
  std::size_t frames = 0;
  std::size_t uptime_moves = 0;
  for (std::size_t at = got.find("event: delta\ndata: "); at != std::string::npos;
       at = got.find("event: delta\ndata: ", at + 1)) {
    ++frames;
    const std::size_t start = at + 19;
    json delta = json::parse(got.substr(start, got.find('\n', start) - start));
    EXPECT_EQ(delta["epoch"], epoch);
    if (delta["set"].contains("uptime_ms")) ++uptime_moves;
  }
  // A delta every 200 ms for 1.5 s.
  EXPECT_GE(frames, 4u) << got;
  EXPECT_GE(uptime_moves, 4u) << got;

  EXPECT_EQ(
      curl({"--write-out", "%{http_code}", "--output", "/dev/null", "-H", auth}, "/api/v1/live"),
      "400");
  EXPECT_EQ(curl({"--write-out", "%{http_code}", "--output", "/dev/null", "-H", auth},
                 "/api/v1/live?epoch=" + std::string(32, '0') + "&after=1"),
            "409");
}

TEST_F(LiveBinary, NinthStreamIsRefused) {
  json first = state();
  const std::string target = "/api/v1/live?epoch=" + first["_live"]["epoch"].get<std::string>() +
                             "&after=" + first["_live"]["revision"].get<std::string>();
  std::vector<int> open;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + address_ +
                                "\r\nAuthorization: Bearer " + kViewerToken + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    open.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  HttpClient client(port_);
  auto ninth = client.request("GET", target, bearer(kAdminToken));
  EXPECT_EQ(ninth.status, 429u);
  EXPECT_EQ(ninth.body, R"({"error":"live subscription limit reached"})");
  for (int fd : open) ::close(fd);
}

TEST_F(LiveBinary, SessionFleetAndLossRoutes) {
  HttpClient client(port_);
  auto session = client.request("GET", "/api/v1/session", bearer(kViewerToken));
  EXPECT_EQ(session.status, 200u);
  EXPECT_EQ(session.body, R"({"authentication_required":true,"role":"viewer"})");
  EXPECT_EQ(client.request("GET", "/api/v1/session").status, 401u);

  auto fleet = client.request("GET", "/api/v1/fleet", bearer(kViewerToken));
  ASSERT_EQ(fleet.status, 200u);
  json doc = json::parse(fleet.body);
  EXPECT_EQ(doc["inventory_scope"], "local_only");
  EXPECT_EQ(doc["nodes"][0]["process_incarnation"], state()["_live"]["epoch"]);

  struct Case {
    std::string target;
    std::string token;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/v1/logger/loss?after=9223372036854775808", kAdminToken, 400,
       R"({"error":"recording loss cursor out of range"})"},
      {"/api/v1/logger/loss?limit=x", kAdminToken, 400,
       R"({"error":"Failed to deserialize query string: invalid digit found in string"})"},
      {"/api/v1/logger/loss", kViewerToken, 403, R"({"error":"administrator role required"})"},
      // The recorder's ledger is not part of this build.
      {"/api/v1/logger/loss?after=5&limit=3", kAdminToken, 503,
       R"({"error":"Recording loss ledger is unavailable"})"},
  };
  for (const Case& c : cases) {
    auto answer = client.request("GET", c.target, bearer(c.token));
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    EXPECT_EQ(answer.header("cache-control"), "no-store");
  }
}

TEST_F(LiveBinary, FrameworkAnswersHoldOnTheseRoutes) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string auth = "Authorization: Bearer " + kAdminToken;
  auto code = [&](std::vector<std::string> extra, const std::string& target) {
    std::vector<std::string> args = {"--output", "/dev/null", "--write-out",
                                     "%{http_code} %header{allow}"};
    args.insert(args.end(), extra.begin(), extra.end());
    return curl(args, target);
  };
  EXPECT_EQ(code({"-H", auth, "-X", "OPTIONS"}, "/api/v1/state"), "405 GET,HEAD");
  EXPECT_EQ(code({"-H", auth, "-X", "POST"}, "/api/v1/session"), "405 GET,HEAD");
  EXPECT_EQ(code({"-H", auth}, "/api/v1/state/nope"), "404 ");
  // Two Host fields are an ambiguous identity: refused before any route runs.
  HttpClient client(port_);
  Headers twice = bearer(kAdminToken);
  twice.emplace_back("Host", "127.0.0.2");
  EXPECT_EQ(client.request("GET", "/api/v1/fleet", twice).status, 400u);
  EXPECT_EQ(code({"-H", auth, "--head"}, "/api/v1/session"), "200 ");
}

TEST_F(LiveBinary, NodeFollowerMatchesFreshSnapshots) {
  if (!have("node")) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(kFollowerDir / "node_modules/eventsource-parser"))
    GTEST_SKIP() << "eventsource-parser is not installed (npm install in tests/browser)";
  auto result = test_support::run_program(
      {"node", (kFollowerDir / "live_follower.mjs").string(), base_ + "/", kViewerToken, "3"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.out, "ok\n");
}

}  // namespace
