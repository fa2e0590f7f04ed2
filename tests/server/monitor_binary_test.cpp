// The real tolvane-monitor serving the full server's operator API: the ready line with the port
// the system chose, the browser listen routes of a node without captured PCM, and the clean stop.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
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
#include "web/assets.hpp"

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
    ready_ = monitor_->read_err_lines(test_support::kFullStartLines, 30s);
    address_ = test_support::monitor_address(ready_);
    ASSERT_FALSE(address_.empty()) << ready_;
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
  }

  void TearDown() override {
    if (!monitor_ || address_.empty()) return;
    monitor_->signal(SIGTERM);
    const auto end = monitor_->wait(7s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(test_support::clean_full_run_fault(end.err, ready_), "") << end.err;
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
  EXPECT_EQ(client.request("GET", "/api/v1/audio-analysis", as(test_support::kViewerToken)).status,
            501u);
  EXPECT_EQ(client.request("GET", "/api/v1/audio-analysis").status, 401u);
}

TEST_F(MonitorBinary, OwnNmosReceiverControlIsDisabled) {
  HttpClient client(port_);
  auto status = client.request("GET", "/api/v1/nmos-receiver", as(test_support::kAdminToken));
  ASSERT_EQ(status.status, 200u) << status.body;
  const nlohmann::json document = nlohmann::json::parse(status.body);
  EXPECT_EQ(document["enabled"], false);
  EXPECT_EQ(document["registration"], nullptr);
  EXPECT_EQ(document["desired_revision"], 1);
  EXPECT_TRUE(document.contains("applied_revision"));
  for (const char* path : {"/x-nmos", "/x-nmos/", "/x-nmos/node/v1.3/self"}) {
    auto answer = client.request("GET", path, as(test_support::kAdminToken));
    EXPECT_EQ(answer.status, 404u) << path;
    EXPECT_EQ(answer.body,
              R"({"code":404,"debug":null,"error":"NMOS receiver control is disabled"})");
  }
  auto anonymous = client.request("GET", "/x-nmos/node");
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.header("www-authenticate"), "Bearer realm=\"Tolvane NMOS\"");
  // The local audit guard answers a PATCH before the route does.
  auto patch = client.request("PATCH", "/x-nmos/connection/v1.1/single/receivers/x/staged",
                              as(test_support::kAdminToken), "{}");
  EXPECT_EQ(patch.status, 409u);
  EXPECT_NE(patch.body.find("local_audit_read_only"), std::string::npos) << patch.body;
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

// The named threads of the run, in the order they were created (thread IDs grow with creation).
std::vector<std::string> thread_names_in_start_order(pid_t pid) {
  std::vector<std::pair<long, std::string>> tasks;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    tasks.emplace_back(std::stol(entry.path().filename().string()), name);
  }
  std::ranges::sort(tasks);
  std::vector<std::string> names;
  for (auto& [tid, name] : tasks) names.push_back(std::move(name));
  return names;
}

TEST_F(MonitorBinary, NamedThreadsInStartOrder) {
  const auto names = thread_names_in_start_order(monitor_->pid());
  std::string all;
  for (const auto& n : names) all += n + " ";
  // The state store's worker, then the capture runtime's control thread and its observer; the
  // configuration declares no PTP, so no clock-health thread.
  auto at = [&](std::string_view name) { return std::ranges::find(names, name) - names.begin(); };
  const auto persist = at("monitor-persist");
  const auto control = at("rtc-local-ctl");
  const auto observer = at("interface-statu");
  ASSERT_LT(observer, static_cast<long>(names.size())) << all;
  EXPECT_LT(persist, control) << all;
  EXPECT_LT(control, observer) << all;
  EXPECT_EQ(at("clock-health"), static_cast<long>(names.size())) << all;
}

TEST_F(MonitorBinary, RestrictedActionsPageAndAccess) {
  HttpClient client(port_);
  auto refused = client.request("DELETE", "/api/v1/state", as(test_support::kAdminToken));
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error_code"], "local_audit_read_only");
  auto page = client.request("GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, web::INDEX_HTML);
  auto app = client.request("GET", "/assets/app.js");
  EXPECT_EQ(app.status, 200u);
  EXPECT_EQ(app.header("content-type"), "text/javascript");
  auto access = client.request("GET", "/api/v1/access");
  EXPECT_EQ(access.body, R"({"mode":"tokens"})");
  auto state = client.request("GET", "/api/v1/state", as(test_support::kViewerToken));
  EXPECT_EQ(state.status, 200u);
  auto document = nlohmann::json::parse(state.body);
  EXPECT_EQ(document["supervision"]["studio"]["state"], "not_captured");
}

}  // namespace
