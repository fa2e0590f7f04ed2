// The node-role and settings routes of the real tolvane-monitor, seen by curl: the roles view for
// a viewer, the I/O limit's body limit and its 503 while the runtime limits are out of service,
// the update check's body limit and body reader, the notifications view, and the state document's
// "node_roles", "storage_health" and "clock" members.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/monitor_node.hpp"

namespace {

using namespace std::chrono_literals;

using SettingsCurlAnswer = test_support::CurlAnswer;

class SettingsBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    node_.write_config(R"({"version":1,"sources":[]})");
    ASSERT_TRUE(node_.start({"--pcm-ring-ms", "200"})) << node_.ready();
  }
  void TearDown() override { node_.stop(); }
  SettingsCurlAnswer curl(const std::string& method, const std::string& path,
                          const std::string& token, const std::string& body = {}) {
    return node_.curl(method, path, token, body);
  }
  static std::string padded(std::string body, std::size_t size) {
    body.resize(size, ' ');
    return body;
  }

  test_support::MonitorNode node_{"settings-binary"};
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
  // The configuration does not enable the PTP monitor.
  EXPECT_EQ(doc["clock"]["ptp"]["status"], "disabled");
  EXPECT_EQ(doc["clock"]["ptp"]["reason"], "PTP observation disabled");
  EXPECT_TRUE(doc["clock"]["packet_observer"]["received"].is_string());
  EXPECT_TRUE(doc["media_link_clock"].contains("monotonic_namespace"));
}

}  // namespace
