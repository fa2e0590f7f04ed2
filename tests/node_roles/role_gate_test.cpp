// The role gate: which requests need which role, the 401 of the token check before the 403 of the
// gate, the exact refusal body, require_role for handlers, and the control-only decision.
#include "node_roles/role_gate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/ids.hpp"

namespace node_roles {
namespace {

using http::Method;
using node_roles::NodeRoleState;

const std::string kAdminToken = "admin-token-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kViewerToken = "viewer-token-bbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

http::OperatorAccess token_access() {
  http::OperatorAccess access;
  access.admin_token_digest = common::sha256(kAdminToken);
  access.viewer_token_digest = common::sha256(kViewerToken);
  return access;
}

NodeRoleState state_with(std::initializer_list<std::string> roles) {
  NodeRoleState state;
  std::vector<std::string> list(roles);
  state.running_roles = *node_roles::parse_role_names(list);
  return state;
}

http::Request request(Method method, std::string path, std::string token = kViewerToken) {
  http::Request r;
  r.method = method;
  r.path = std::move(path);
  if (!token.empty()) r.headers.add("Authorization", "Bearer " + token);
  return r;
}

// "pass", or "<status> <body>" of the gate's answer.
std::string through_gate(const NodeRoleState& state, const http::Request& r) {
  auto gate = gate_routes_by_role(token_access(), [state] { return state; });
  auto answer = gate(r, http::Route{});
  if (!answer) return "pass";
  return std::to_string(answer->status) + " " + std::string(answer->body_view());
}

TEST(RoleGateTable, RequiredRoleByMethodAndExactPath) {
  struct Case {
    Method method;
    std::string_view path;
    std::string_view role;  // "" for none
  };
  const Case cases[] = {
      {Method::Get, "/api/v1/audio-analysis", "monitor_analyzer"},
      {Method::Delete, "/api/v1/audio-analysis", "monitor_analyzer"},
      {Method::Get, "/api/v1/audio-analysis/", ""},
      {Method::Post, "/api/v1/listen", "monitor_analyzer"},
      {Method::Get, "/api/v1/listen", ""},
      {Method::Post, "/api/v1/listen/start", "monitor_analyzer"},
      {Method::Post, "/api/v1/listen/stop", ""},
      {Method::Get, "/api/v1/gateway/monitors", "gateway"},
      {Method::Put, "/api/v1/gateway/monitors", "gateway"},
      {Method::Get, "/api/v1/fleet-controller", ""},
      {Method::Get, "/api/v1/fleet-controller/", "gateway"},
      {Method::Post, "/api/v1/fleet-controller/media-clip/request", "gateway"},
      {Method::Post, "/api/v1/fleet-controller/alarm-controls/cancel", ""},
      {Method::Post, "/api/v1/fleet-controller/alarm-controls/reconcile", ""},
      {Method::Post, "/api/v1/fleet-controller/alarm-controls/cancel/", "gateway"},
      {Method::Post, "/api/v1/fleet-controller/apply", ""},
      {Method::Get, "/api/v1/fleet-controller/export", ""},
      {Method::Post, "/api/v1/fleet-controller/preview", ""},
      {Method::Get, "/api/v1/fleet-controller/supervision", ""},
      {Method::Post, "/api/v1/fleet-controller/node-ingress", ""},
      {Method::Post, "/api/v1/fleet-controller/live-listen/stop", ""},
      {Method::Post, "/api/v1/fleet-controller/pcm-source-read/cancel", ""},
      {Method::Post, "/api/v1/fleet-controller/pcm-source-read/preview-cancel", ""},
      {Method::Post, "/api/v1/fleet-controller/pcm-source-read/request", "gateway"},
      {Method::Post, "/api/v1/fleet-controller/recording-export/cancel", ""},
      {Method::Post, "/api/v1/fleet-controller/enrollment/offer", ""},
      {Method::Get, "/api/v1/fleet-controller/enrollment/offer", "gateway"},
      {Method::Get, "/api/v1/fleet-controller/cloud-setup", ""},
      {Method::Get, "/api/v1/fleet-controller/cloud-setup/status", ""},
      {Method::Post, "/api/v1/fleet-controller/cloud-setup/key/reconcile", ""},
      {Method::Post, "/api/v1/fleet-controller/cloud-setup/apply/rollback", ""},
      {Method::Post, "/api/v1/fleet-controller/cloud-setup/key", "gateway"},
      {Method::Post, "/api/v1/fleet-controller/cloud-setup/apply", "gateway"},
      {Method::Get, "/api/v1/node-roles", ""},
      // Paths are compared as received: an escaped spelling is another path.
      {Method::Post, "/api/v1/fleet-controller/alarm-controls%2Fcancel", "gateway"},
  };
  for (const Case& c : cases) {
    auto role = required_role(c.method, c.path);
    EXPECT_EQ(role.value_or(""), c.role) << http::method_name(c.method) << " " << c.path;
  }
}

TEST(RoleGate, AnswersWithGatewayOff) {
  const NodeRoleState no_gateway = state_with({"monitor_analyzer", "recorder_logger"});
  const std::string refused_gateway =
      R"(403 {"error":"node role is disabled on this node","role":"gateway"})";
  EXPECT_EQ(through_gate(no_gateway,
                         request(Method::Post, "/api/v1/fleet-controller/media-clip/request")),
            refused_gateway);
  EXPECT_EQ(through_gate(no_gateway,
                         request(Method::Post, "/api/v1/fleet-controller/alarm-controls/cancel")),
            "pass");
  EXPECT_EQ(
      through_gate(no_gateway, request(Method::Get, "/api/v1/fleet-controller/enrollment/offer")),
      refused_gateway);
  EXPECT_EQ(
      through_gate(no_gateway, request(Method::Post, "/api/v1/fleet-controller/enrollment/offer")),
      "pass");
  EXPECT_EQ(
      through_gate(no_gateway, request(Method::Get, "/api/v1/fleet-controller/cloud-setup/status")),
      "pass");
  EXPECT_EQ(
      through_gate(no_gateway, request(Method::Post, "/api/v1/fleet-controller/cloud-setup/key")),
      refused_gateway);
  // The same requests pass once the role is in force.
  EXPECT_EQ(through_gate(state_with({"gateway"}),
                         request(Method::Post, "/api/v1/fleet-controller/media-clip/request")),
            "pass");
}

TEST(RoleGate, AnswersWithMonitorOff) {
  const NodeRoleState no_monitor = state_with({"gateway"});
  const std::string refused =
      R"(403 {"error":"node role is disabled on this node","role":"monitor_analyzer"})";
  EXPECT_EQ(through_gate(no_monitor, request(Method::Post, "/api/v1/listen")), refused);
  EXPECT_EQ(through_gate(no_monitor, request(Method::Get, "/api/v1/listen")), "pass");
  EXPECT_EQ(through_gate(no_monitor, request(Method::Get, "/api/v1/audio-analysis")), refused);
  EXPECT_EQ(through_gate(no_monitor, request(Method::Put, "/api/v1/audio-analysis")), refused);
}

TEST(RoleGate, TokenCheckAnswersBeforeTheGate) {
  const NodeRoleState none = state_with({});
  const std::string unauthenticated = R"(401 {"error":"authentication required"})";
  // A gated request without a valid token gets the 401, whether or not its role is on.
  EXPECT_EQ(through_gate(none, request(Method::Post, "/api/v1/listen", "")), unauthenticated);
  EXPECT_EQ(through_gate(none, request(Method::Post, "/api/v1/listen", "wrong-token")),
            unauthenticated);
  EXPECT_EQ(
      through_gate(state_with({"monitor_analyzer"}), request(Method::Post, "/api/v1/listen", "")),
      unauthenticated);
  // The administrator passes the token check as well as a viewer.
  EXPECT_EQ(through_gate(state_with({"monitor_analyzer"}),
                         request(Method::Post, "/api/v1/listen", kAdminToken)),
            "pass");
  // A request that needs no role is left to its handler, token or not.
  EXPECT_EQ(through_gate(none, request(Method::Get, "/api/v1/node-roles", "")), "pass");
}

TEST(RoleGate, ReadsTheRunningStateAtEachRequest) {
  int reads = 0;
  auto gate = gate_routes_by_role(token_access(), [&reads] {
    ++reads;
    return state_with({"gateway"});
  });
  EXPECT_FALSE(gate(request(Method::Get, "/api/v1/gateway/monitors"), http::Route{}));
  EXPECT_FALSE(gate(request(Method::Get, "/api/v1/health"), http::Route{}));
  EXPECT_EQ(reads, 1);  // only gated requests copy the state
}

TEST(RequireRole, RoleNameEchoedExactlyAndAudioInputNeverAdmitted) {
  const NodeRoleState all = state_with({"monitor_analyzer", "recorder_logger", "gateway",
                                        "bridge_router", "audio_output_stagebox", "audio_input"});
  NodeRoleReader read = [all] { return all; };
  EXPECT_FALSE(require_role(read, "recorder_logger").has_value());
  EXPECT_FALSE(require_role(read, "audio_output_stagebox").has_value());
  auto refused = require_role(read, "audio_input");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->body_view(),
            R"({"error":"node role is disabled on this node","role":"audio_input"})");
  auto odd = require_role(read, "Gate\"way");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->body_view(),
            R"({"error":"node role is disabled on this node","role":"Gate\"way"})");
  ASSERT_NE(odd->headers.first("content-type"), nullptr);
  EXPECT_EQ(*odd->headers.first("content-type"), "application/json");
}

TEST(ControlOnly, DecidedByMonitorRoleAndStopFlags) {
  EXPECT_FALSE(control_only_required(state_with({"monitor_analyzer"})));
  EXPECT_TRUE(control_only_required(state_with({"gateway", "recorder_logger"})));
  EXPECT_TRUE(control_only_required(state_with({})));

  NodeRoleState stopping = state_with({"monitor_analyzer"});
  stopping.runtime_stop = common::make_stop_flag();
  stopping.runtime_block_stop = common::make_stop_flag();
  EXPECT_FALSE(control_only_required(stopping));
  stopping.runtime_block_stop->raise();
  EXPECT_TRUE(control_only_required(stopping));
  stopping.runtime_block_stop->clear();
  stopping.runtime_stop->raise();
  EXPECT_TRUE(control_only_required(stopping));
}

}  // namespace
}  // namespace node_roles
