// The node-role routes through the operator router and a real state store worker: the view for
// a viewer, the body limit of 2048 bytes on all three changes, the refusals in their order (422
// texts, 403 for a viewer, 409 on a stale revision), a save answering the view with
// "restart_required", two saves on one revision of which exactly one wins, and the two limit routes
// out of service (503) and in service (range texts, the saved limit in the view).
#include "node_roles/routes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "support/operator_server.hpp"
#include "support/running_worker.hpp"

namespace node_roles {
namespace {

class NodeRoleRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(worker_.client);
    monitor_ = status::make_monitor_state();
    monitor_->state.persistence = worker_.client;
    NodeRoleSet running;
    running.monitor_analyzer = running.recorder_logger = running.gateway = true;
    auto settings = std::make_shared<const RunningSettings>(
        running_settings_at_start(running, default_role_row()));
    NodeRoleRoutes routes{
        monitor_,
        std::make_shared<const http::OperatorAccess>(test_support::operator_test_access()),
        settings};
    server_.start(node_role_route_handlers(routes));
  }

  void put_in_service() {
    std::lock_guard lock(monitor_->mutex);
    monitor_->state.listen_source_check = true;
  }

  static nlohmann::json parse(const test_support::HttpAnswer& a) {
    return nlohmann::json::parse(a.body, nullptr, false);
  }
  static std::string error_of(const test_support::HttpAnswer& a) {
    auto body = parse(a);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : a.body;
  }
  // A body padded with blanks to exactly `size` bytes.
  static std::string padded(std::string body, std::size_t size) {
    body.resize(size, ' ');
    return body;
  }

  test_support::WorkerOnDisk worker_{"node-role-routes"};
  status::SharedMonitorState monitor_;
  test_support::OperatorServer server_;
};

const nlohmann::json* role_entry(const nlohmann::json& view, std::string_view id) {
  for (const auto& entry : view["roles"])
    if (entry["id"] == id) return &entry;
  return nullptr;
}

TEST_F(NodeRoleRouter, ViewerReadsTheViewOfAFreshNode) {
  const auto a = server_.call("GET", "/api/v1/node-roles", test_support::kViewerToken);
  ASSERT_EQ(a.status, 200u) << a.body;
  const nlohmann::json view = parse(a);
  EXPECT_EQ(view["revision"], "1");
  EXPECT_EQ(view["schema_version"], 1);
  EXPECT_EQ(view["roles"].size(), 8u);
  EXPECT_EQ(view["restart_required"], false);
  EXPECT_FALSE(view.contains("rtc_io")) << "the limits are not in service";
  EXPECT_FALSE(view.contains("checker"));
  EXPECT_EQ((*role_entry(view, "gateway"))["desired"], true);
  EXPECT_EQ(server_.call("GET", "/api/v1/node-roles", "").status, 401u);
}

TEST_F(NodeRoleRouter, RefusalsComeInTheirOrderAndNothingIsSaved) {
  const std::string good = R"({"expected_revision":"1","enabled_roles":["monitor_analyzer"],)"
                           R"("confirm_restart_consequences":true})";
  struct Case {
    std::string token;
    std::string body;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {test_support::kAdminToken, padded(good, 2049), 413, ""},
      {test_support::kAdminToken, R"({"expected_revision":"1","enabled_roles":[]})", 422, ""},
      {test_support::kAdminToken,
       R"({"expected_revision":"1","enabled_roles":[],"confirm_restart_consequences":true,"force":1})",
       422, ""},
      {test_support::kViewerToken, good, 403, "administrator role required"},
      {"", good, 401, "authentication required"},
      {test_support::kAdminToken,
       R"({"expected_revision":"01","enabled_roles":[],"confirm_restart_consequences":true})", 422,
       "Invalid node-role revision"},
      {test_support::kAdminToken,
       R"({"expected_revision":"1","enabled_roles":["wan_endpoint"],"confirm_restart_consequences":true})",
       422, "Unknown, duplicate or unimplemented node role"},
      {test_support::kAdminToken,
       R"({"expected_revision":"1","enabled_roles":[],"confirm_restart_consequences":false})", 422,
       "Confirm restart consequences before saving node roles"},
      {test_support::kAdminToken,
       R"({"expected_revision":"1","enabled_roles":[],"confirm_restart_consequences":true,"analysis_workers":5})",
       422, "Analysis workers must be 1..4"},
      {test_support::kAdminToken,
       R"({"expected_revision":"1","enabled_roles":["audio_input"],"confirm_restart_consequences":true})",
       422, "Host audio is unavailable in standalone Monitor"},
      {test_support::kAdminToken,
       R"({"expected_revision":"1","enabled_roles":[],"confirm_restart_consequences":true,"processing_transport":"packet"})",
       422,
       "Explicit AF_PACKET requires at least one processing worker; shared inline mode "
       "unavailable"},
      {test_support::kAdminToken,
       R"({"expected_revision":"2","enabled_roles":[],"confirm_restart_consequences":true})", 409,
       "Node roles changed; reload before saving"},
  };
  for (const Case& c : cases) {
    const auto a = server_.call("PUT", "/api/v1/node-roles", c.token, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(a), c.error) << c.body;
    }
  }
  // 2048 bytes are inside the limit.
  const auto at_limit =
      server_.call("PUT", "/api/v1/node-roles", test_support::kAdminToken, padded(good, 2048));
  EXPECT_EQ(at_limit.status, 200u) << at_limit.body;
  EXPECT_EQ(parse(at_limit)["revision"], "2");
}

TEST_F(NodeRoleRouter, ASaveAnswersTheViewWithARestartPendingAndAnUnchangedSaveKeepsTheRevision) {
  const std::string body =
      R"({"expected_revision":"1","enabled_roles":["monitor_analyzer","recorder_logger"],)"
      R"("confirm_restart_consequences":true})";
  const auto saved = server_.call("PUT", "/api/v1/node-roles", test_support::kAdminToken, body);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const nlohmann::json view = parse(saved);
  EXPECT_EQ(view["revision"], "2");
  EXPECT_EQ(view["restart_required"], true);
  const nlohmann::json* gateway = role_entry(view, "gateway");
  ASSERT_NE(gateway, nullptr);
  EXPECT_EQ((*gateway)["active"], true);
  EXPECT_EQ((*gateway)["desired"], false);

  const std::string same =
      R"({"expected_revision":"2","enabled_roles":["recorder_logger","monitor_analyzer"],)"
      R"("confirm_restart_consequences":true})";
  const auto unchanged = server_.call("PUT", "/api/v1/node-roles", test_support::kAdminToken, same);
  ASSERT_EQ(unchanged.status, 200u) << unchanged.body;
  EXPECT_EQ(parse(unchanged)["revision"], "2");
  // The view read afterwards shows the same saved row.
  EXPECT_EQ(
      parse(server_.call("GET", "/api/v1/node-roles", test_support::kViewerToken))["revision"],
      "2");
}

TEST_F(NodeRoleRouter, OfTwoSavesOnOneRevisionExactlyOneWins) {
  const std::string body = R"({"expected_revision":"1","enabled_roles":["monitor_analyzer"],)"
                           R"("confirm_restart_consequences":true,"checker_threads":N})";
  auto send = [&](char n) {
    std::string b = body;
    b.replace(b.find('N'), 1, 1, n);
    return std::async(std::launch::async, [this, b] {
      return server_.call("PUT", "/api/v1/node-roles", test_support::kAdminToken, b);
    });
  };
  auto first = send('2');
  auto second = send('3');
  const unsigned a = first.get().status;
  const unsigned b = second.get().status;
  EXPECT_EQ(std::min(a, b), 200u);
  EXPECT_EQ(std::max(a, b), 409u);
}

TEST_F(NodeRoleRouter, LimitRoutesAnswerUnavailableUntilInServiceThenSaveOneSetting) {
  const std::string io = R"({"expected_revision":"1","io_thread_limit":4,)"
                         R"("confirm_restart_consequences":true})";
  const std::string checker = R"({"expected_revision":"1","checker_threads":8,)"
                              R"("confirm_restart_consequences":true})";
  for (const char* path : {"/api/v1/rtc-io-limit", "/api/v1/pcm-checker-limit"}) {
    const std::string& body = std::string_view(path).ends_with("io-limit") ? io : checker;
    EXPECT_EQ(server_.call("PUT", path, test_support::kAdminToken, padded(body, 2049)).status, 413u)
        << path;
    const auto out = server_.call("PUT", path, test_support::kAdminToken, body);
    EXPECT_EQ(out.status, 503u) << path;
    EXPECT_EQ(error_of(out), kRolesUnavailable);
    EXPECT_EQ(server_.call("PUT", path, test_support::kViewerToken, body).status, 403u) << path;
  }

  put_in_service();
  struct Case {
    const char* path;
    std::string body;
    std::string error;
  };
  const Case ranges[] = {
      {"/api/v1/rtc-io-limit",
       R"({"expected_revision":"1","io_thread_limit":0,"confirm_restart_consequences":true})",
       std::string(kIoLimitRange)},
      {"/api/v1/rtc-io-limit",
       R"({"expected_revision":"1","io_thread_limit":257,"confirm_restart_consequences":true})",
       std::string(kIoLimitRange)},
      {"/api/v1/pcm-checker-limit",
       R"({"expected_revision":"1","checker_threads":0,"confirm_restart_consequences":true})",
       std::string(kCheckerLimitRange)},
      {"/api/v1/pcm-checker-limit",
       R"({"expected_revision":"1","checker_threads":65,"confirm_restart_consequences":true})",
       std::string(kCheckerLimitRange)},
      {"/api/v1/rtc-io-limit",
       R"({"expected_revision":"1","io_thread_limit":4,"confirm_restart_consequences":false})",
       "Confirm restart consequences before saving node roles"},
  };
  for (const Case& c : ranges) {
    const auto a = server_.call("PUT", c.path, test_support::kAdminToken, c.body);
    EXPECT_EQ(a.status, 422u) << c.body;
    EXPECT_EQ(error_of(a), c.error) << c.body;
  }

  const auto saved = server_.call("PUT", "/api/v1/rtc-io-limit", test_support::kAdminToken, io);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  nlohmann::json view = parse(saved);
  EXPECT_EQ(view["revision"], "2");
  EXPECT_EQ(view["rtc_io"]["saved_limit"], 4);
  EXPECT_EQ(view["rtc_io"]["session_limit"], 1);
  EXPECT_EQ(view["rtc_io"]["restart_required"], true);
  EXPECT_EQ(view["processing"]["desired_transport"], "udp");
  EXPECT_EQ(view["processing"]["transport_explicit"], true);
  EXPECT_EQ(view["restart_required"], true);
  EXPECT_EQ((*role_entry(view, "gateway"))["desired"], true) << "roles kept";

  const std::string next = R"({"expected_revision":"2","checker_threads":8,)"
                           R"("confirm_restart_consequences":true})";
  const auto checked =
      server_.call("PUT", "/api/v1/pcm-checker-limit", test_support::kAdminToken, next);
  ASSERT_EQ(checked.status, 200u) << checked.body;
  view = parse(checked);
  EXPECT_EQ(view["checker_threads"], 8);
  EXPECT_EQ(view["checker"]["saved"], 8);
  EXPECT_EQ(view["rtc_io"]["saved_limit"], 4) << "the I/O limit is kept";
  EXPECT_EQ(
      server_.call("PUT", "/api/v1/pcm-checker-limit", test_support::kAdminToken, next).status,
      409u);
}

}  // namespace
}  // namespace node_roles
