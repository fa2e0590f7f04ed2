// The node-role and settings routes of the real tolvane-monitor, seen by curl: the roles view for
// a viewer, the I/O limit's body limit and its 503 while the runtime limits are out of service,
// the update check's body limit and body reader, the notifications view, and the state document's
// "node_roles", "storage_health" and "clock" members.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/monitor_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;

struct SettingsCurlAnswer {
  unsigned status = 0;
  std::string body;
};

class SettingsBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_support::run_program({"curl", "--version"}).status != 0)
      GTEST_SKIP() << "curl is not installed";
    const std::string root = root_.path();
    ::chmod(root.c_str(), 0700);
    write_private(root + "/admin", test_support::kAdminToken + "\n");
    write_private(root + "/viewer", test_support::kViewerToken + "\n");
    write_private(root + "/config.json", R"({"version":1,"sources":[]})");
    monitor_.emplace(std::vector<std::string>{
        TOLVANE_MONITOR_BINARY, "--config", root + "/config.json", "--runtime-dir", root + "/run",
        "--data-dir", root + "/data", "--admin-token-file", root + "/admin", "--viewer-token-file",
        root + "/viewer", "--bind", "127.0.0.1:0", "--pcm-ring-ms", "200"});
    ASSERT_TRUE(monitor_->started());
    ready_ = monitor_->read_err_lines(1, 30s);
    address_ = test_support::monitor_address(ready_);
    ASSERT_FALSE(address_.empty()) << ready_;
  }
  void TearDown() override {
    if (!monitor_ || address_.empty()) return;
    monitor_->signal(SIGTERM);
    const auto end = monitor_->wait(7s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err, ready_) << "the ready line is the only line of a clean run";
  }
  void write_private(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
  }
  SettingsCurlAnswer curl(const std::string& method, const std::string& path,
                          const std::string& token, const std::string& body = {}) {
    std::vector<std::string> args{"curl", "--silent", "--noproxy", "*",           "--max-time",
                                  "10",   "-X",       method,      "--write-out", "\n%{http_code}"};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://" + address_ + path);
    const test_support::ProgramOutput out = test_support::run_program(args);
    SettingsCurlAnswer answer;
    const auto cut = out.out.rfind('\n');
    if (out.status != 0 || cut == std::string::npos) return answer;
    answer.body = out.out.substr(0, cut);
    answer.status = static_cast<unsigned>(std::stoul(out.out.substr(cut + 1)));
    return answer;
  }
  static std::string padded(std::string body, std::size_t size) {
    body.resize(size, ' ');
    return body;
  }

  test_support::TempDir root_{"settings-binary"};
  std::optional<test_support::ChildProcess> monitor_;
  std::string ready_;
  std::string address_;
};

TEST_F(SettingsBinary, NodeRolesAndTheRuntimeLimitOutOfService) {
  const SettingsCurlAnswer view = curl("GET", "/api/v1/node-roles", test_support::kViewerToken);
  ASSERT_EQ(view.status, 200u) << view.body;
  const nlohmann::json roles = nlohmann::json::parse(view.body);
  EXPECT_EQ(roles["revision"], "1");
  EXPECT_EQ(roles["roles"].size(), 8u);
  EXPECT_EQ(roles["restart_required"], false);

  const std::string limit =
      R"({"expected_revision":"1","io_thread_limit":4,"confirm_restart_consequences":true})";
  EXPECT_EQ(
      curl("PUT", "/api/v1/rtc-io-limit", test_support::kAdminToken, padded(limit, 2049)).status,
      413u);
  const SettingsCurlAnswer out =
      curl("PUT", "/api/v1/rtc-io-limit", test_support::kAdminToken, limit);
  EXPECT_EQ(out.status, 503u);
  EXPECT_EQ(out.body, R"({"error":"Node-role persistence unavailable; reload before retrying"})");
}

TEST_F(SettingsBinary, UpdateCheckBodiesAndTheNotificationsView) {
  EXPECT_EQ(
      curl("POST", "/api/v1/updates/check", test_support::kAdminToken, padded("{}", 1025)).status,
      413u);
  EXPECT_EQ(curl("POST", "/api/v1/updates/check", test_support::kAdminToken, R"({"x":1})").status,
            422u);

  const SettingsCurlAnswer notifications =
      curl("GET", "/api/v1/notifications", test_support::kAdminToken);
  ASSERT_EQ(notifications.status, 200u) << notifications.body;
  EXPECT_TRUE(notifications.body.starts_with(R"({"destinations":[],"status":)"))
      << notifications.body;
  EXPECT_TRUE(nlohmann::json::parse(notifications.body)["status"].is_object());
  EXPECT_EQ(curl("GET", "/api/v1/notifications", test_support::kViewerToken).status, 403u);
}

TEST_F(SettingsBinary, TheStateCarriesTheRolesViewAndTheSnapshotPieces) {
  const SettingsCurlAnswer state = curl("GET", "/api/v1/state", test_support::kViewerToken);
  ASSERT_EQ(state.status, 200u) << state.body;
  const nlohmann::json doc = nlohmann::json::parse(state.body);
  ASSERT_TRUE(doc["node_roles"].is_object()) << state.body.substr(0, 400);
  EXPECT_EQ(doc["node_roles"]["revision"], "1");
  EXPECT_EQ(doc["storage_health"]["condition"], "awaiting_observation");
  EXPECT_TRUE(doc["storage_health"]["observed_monotonic_ns"].is_string());
  EXPECT_EQ(doc["clock"]["ptp"]["status"], "unavailable");
  EXPECT_TRUE(doc["clock"]["packet_observer"]["received"].is_string());
  EXPECT_TRUE(doc["media_link_clock"].contains("monotonic_namespace"));
}

}  // namespace
