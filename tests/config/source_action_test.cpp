// POST /api/v1/sources/{id}/action through the operator router: the 4096-byte body limit, the
// reader's refusals, access and origin, the receive roles of a start only, the stale revision
// with its "current_revision", an unknown or native source, and the decoder feature that is off.
#include "config/source_action.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/owner.hpp"
#include "support/config_documents.hpp"
#include "support/operator_server.hpp"

namespace config {
namespace {

using test_support::kAdminToken;
using test_support::kViewerToken;

constexpr std::string_view kHttpId = "0123456789abcdef0123456789abcdef";

class SourceActionRouter : public ::testing::Test {
 protected:
  void start(bool receive_roles) {
    monitor_ = status::make_monitor_state();
    monitor_->state.config_owner = std::make_shared<ConfigOwner>();
    const std::string doc = fmt::format(
        R"({{"version":1,"sources":[{}],"http_audio_sources":[{{"source_id":"{}","label":"Radio",)"
        R"("kind":"http_ogg_opus","profile":"stereo_48k_20ms_v1",)"
        R"("url":"https://radio.example/live","transport_policy":"verified_https"}}]}})",
        test_support::source_json("native"), kHttpId);
    replace_applied_config(*monitor_->state.config_owner,
                           AppliedConfig{test_support::editable_config(doc), 7, 1});
    auto context = std::make_shared<SourceActionContext>();
    context->monitor = monitor_;
    context->access =
        std::make_shared<const http::OperatorAccess>(test_support::operator_test_access());
    node_roles::NodeRoleState roles;
    roles.running_roles.monitor_analyzer = receive_roles;
    roles.running_roles.gateway = true;
    context->roles = [roles] { return roles; };
    server_.start(source_action_route_handlers(context));
  }
  static std::string body(std::uint64_t revision, std::string_view action) {
    return fmt::format(
        R"({{"expected_config_revision":{},"expected_runtime_generation":3,"action":"{}"}})",
        revision, action);
  }
  test_support::HttpAnswer act(std::string_view id, const std::string& b,
                               const std::string& token = kAdminToken) {
    return server_.call("POST", fmt::format("/api/v1/sources/{}/action", id), token, b);
  }

  status::SharedMonitorState monitor_;
  test_support::OperatorServer server_;
};

TEST_F(SourceActionRouter, EveryRefusalInItsOrder) {
  start(true);
  std::string at_limit = body(7, "stop");
  at_limit.resize(4096, ' ');
  std::string over = at_limit + " ";
  struct Case {
    std::string id;
    std::string body;
    std::string token;
    unsigned status;
    std::string answer;  // the whole body, or empty when only the status is checked
  };
  const Case cases[] = {
      {std::string(kHttpId), over, kAdminToken, 413, ""},
      {std::string(kHttpId),
       R"({"expected_config_revision":7,"expected_runtime_generation":3,"action":"stop","force":true})",
       kAdminToken, 422, ""},
      {std::string(kHttpId), body(7, "restart"), kAdminToken, 422, ""},
      {std::string(kHttpId),
       R"({"expected_config_revision":7,"expected_runtime_generation":9007199254740992,"action":"stop"})",
       kAdminToken, 422, ""},
      {std::string(kHttpId), body(7, "stop"), "", 401, R"({"error":"authentication required"})"},
      {std::string(kHttpId), body(7, "stop"), kViewerToken, 403,
       R"({"error":"administrator role required"})"},
      {std::string(kHttpId), body(6, "stop"), kAdminToken, 409,
       R"({"current_revision":7,"error":"configuration revision changed"})"},
      {"native", body(7, "stop"), kAdminToken, 404, R"({"error":"unknown HTTP source"})"},
      {std::string(kHttpId).substr(1) + "F", body(7, "stop"), kAdminToken, 404,
       R"({"error":"unknown HTTP source"})"},
      {std::string(kHttpId), at_limit, kAdminToken, 503,
       R"({"error":"HTTP decoder feature unavailable"})"},
      {std::string(kHttpId), R"([7,3,{"start":null}])", kAdminToken, 503,
       R"({"error":"HTTP decoder feature unavailable"})"},
  };
  for (const Case& c : cases) {
    const auto a = act(c.id, c.body, c.token);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.body;
    }
  }
  const auto beyond = act(kHttpId, R"({"expected_config_revision":7,"expected_runtime_generation":)"
                                   R"(9007199254740992,"action":"stop"})");
  EXPECT_NE(beyond.body.find("identity exceeds exact JSON integer range"), std::string::npos)
      << beyond.body;
}

TEST_F(SourceActionRouter, AStartNeedsAReceiveRoleAndAStopDoesNot) {
  start(false);
  const auto start_answer = act(kHttpId, body(7, "start"));
  EXPECT_EQ(start_answer.status, 403u);
  EXPECT_EQ(nlohmann::json::parse(start_answer.body)["error"], kReceiveRolesRequired);
  // The role is checked before the revision: a stale start is still refused for its role.
  EXPECT_EQ(act(kHttpId, body(1, "start")).status, 403u);
  const auto stop_answer = act(kHttpId, body(7, "stop"));
  EXPECT_EQ(stop_answer.status, 503u) << stop_answer.body;
}

TEST_F(SourceActionRouter, NoAppliedConfigurationIsUnavailable) {
  start(true);
  {
    std::lock_guard lock(monitor_->mutex);
    monitor_->state.config_owner = std::make_shared<ConfigOwner>();
  }
  const auto a = act(kHttpId, body(7, "stop"));
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, R"({"error":"configuration unavailable"})");
}

}  // namespace
}  // namespace config
