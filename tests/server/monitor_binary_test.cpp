// The real tolvane-monitor serving the full server's operator API: the ready line with the port
// the system chose, the browser listen routes of a node without captured PCM, and the clean stop.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/config_documents.hpp"
#include "support/http_client.hpp"
#include "support/monitor_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HttpAnswer;
using test_support::HttpClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kBrowser = "0f0e0d0c-0b0a-4908-8706-050403020100";

Headers as(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

std::string start_body(const std::string& source) {
  return R"({"source_id":")" + source + R"(","channels":[1],"client_id":")" + kBrowser + "\"}";
}

class MonitorBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = root_.path();
    ::chmod(root.c_str(), 0700);
    std::ofstream(root + "/config.json")
        << R"({"version":1,"sources":[)" << test_support::source_json("studio") << "]}";
    ::chmod((root + "/config.json").c_str(), 0600);
    std::ofstream(root + "/admin") << test_support::kAdminToken << "\n";
    std::ofstream(root + "/viewer") << test_support::kViewerToken << "\n";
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
  }

  void TearDown() override {
    if (!monitor_ || address_.empty()) return;
    monitor_->signal(SIGTERM);
    const auto end = monitor_->wait(7s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err, ready_) << "the ready line is the only line of a clean run";
  }

  test_support::TempDir root_{"monitor-binary"};
  std::optional<test_support::ChildProcess> monitor_;
  std::string ready_;
  std::string address_;
  std::uint16_t port_ = 0;
};

TEST_F(MonitorBinary, ReadyLineNamesTheChosenPort) {
  EXPECT_TRUE(address_.starts_with("127.0.0.1:")) << address_;
  EXPECT_NE(port_, 0);
  EXPECT_NE(port_, 8787);
  // Routes not built yet answer 501 after their guards.
  HttpClient client(port_);
  EXPECT_EQ(client.request("GET", "/api/v1/state", as(test_support::kViewerToken)).status, 501u);
  EXPECT_EQ(client.request("GET", "/api/v1/state").status, 401u);
}

TEST_F(MonitorBinary, ListenRoutesOfANodeWithoutCapturedPcm) {
  HttpClient client(port_);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    unsigned status;
    std::string answer;
  };
  Headers foreign = as(test_support::kViewerToken);
  foreign.emplace_back("Origin", "http://elsewhere.example");
  const std::vector<Case> cases{
      {"unknown source, as a viewer", "POST", "/api/v1/listen/start",
       as(test_support::kViewerToken), start_body("nope"), 400, R"({"error":"unknown source"})"},
      {"configured source without PCM, as a viewer", "POST", "/api/v1/listen/start",
       as(test_support::kViewerToken), start_body("studio"), 503,
       R"({"error":"cannot create a listen lease"})"},
      {"configured source without PCM, as the administrator", "POST", "/api/v1/listen/start",
       as(test_support::kAdminToken), start_body("studio"), 503,
       R"({"error":"cannot create a listen lease"})"},
      {"frames of an unknown lease", "GET",
       "/api/v1/listen/" + std::string(32, 'a') + "/frames?client_id=" + kBrowser,
       as(test_support::kViewerToken), "", 404,
       R"({"error":"listen lease is absent, replaced, or expired"})"},
      {"stop of an unknown lease", "POST", "/api/v1/listen/stop", as(test_support::kViewerToken),
       R"({"lease_id":")" + std::string(32, 'a') + R"(","client_id":")" + kBrowser + "\"}", 404,
       R"({"error":"listen lease is absent, replaced, or expired"})"},
      {"foreign origin", "POST", "/api/v1/listen/start", foreign, start_body("studio"), 403,
       R"({"error":"cross-origin request rejected"})"},
      {"no token",
       "POST",
       "/api/v1/listen/start",
       {{"Content-Type", "application/json"}},
       start_body("studio"),
       401,
       R"({"error":"authentication required"})"},
  };
  for (const Case& c : cases) {
    const HttpAnswer a = client.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, c.answer) << c.name;
    EXPECT_EQ(a.header("cache-control"), "no-store") << c.name;
  }
}

// curl as the browser's stand-in: the viewer's start of a configured source without PCM.
TEST_F(MonitorBinary, CurlSeesTheListenRefusal) {
  if (test_support::run_program({"curl", "--version"}).status != 0)
    GTEST_SKIP() << "curl is not installed";
  const auto answer = test_support::run_program(
      {"curl", "--silent", "--noproxy", "*", "--max-time", "10", "--write-out", " %{http_code}",
       "--header", "Authorization: Bearer " + test_support::kViewerToken, "--header",
       "Content-Type: application/json", "--data", start_body("studio"),
       "http://" + address_ + "/api/v1/listen/start"});
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.out, R"({"error":"cannot create a listen lease"} 503)");
}

}  // namespace
