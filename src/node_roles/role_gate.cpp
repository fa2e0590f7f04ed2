// The role gate. The table of gated paths is small and fixed; the exemptions under the fleet
// controller's prefix keep stopping, cancelling, reconciling and the fleet-configuration apply,
// export and preview reachable on a node whose gateway role is off.
#include "node_roles/role_gate.hpp"

#include <array>
#include <string>
#include <utility>

#include "common/json.hpp"

namespace node_roles {

namespace {

using http::Method;

constexpr std::string_view kMonitor = "monitor_analyzer";
constexpr std::string_view kGateway = "gateway";

constexpr std::string_view kFleetPrefix = "/api/v1/fleet-controller/";
constexpr std::string_view kCloudSetup = "/api/v1/fleet-controller/cloud-setup";
constexpr std::string_view kEnrollmentOffer = "/api/v1/fleet-controller/enrollment/offer";

// Paths under the fleet controller's prefix that need no role, whatever the method.
constexpr std::array<std::string_view, 11> kUngatedFleetPaths{
    "/api/v1/fleet-controller/apply",
    "/api/v1/fleet-controller/export",
    "/api/v1/fleet-controller/preview",
    "/api/v1/fleet-controller/supervision",
    "/api/v1/fleet-controller/node-ingress",
    "/api/v1/fleet-controller/live-listen/stop",
    "/api/v1/fleet-controller/alarm-controls/cancel",
    "/api/v1/fleet-controller/alarm-controls/reconcile",
    "/api/v1/fleet-controller/pcm-source-read/cancel",
    "/api/v1/fleet-controller/pcm-source-read/preview-cancel",
    "/api/v1/fleet-controller/recording-export/cancel",
};

// Under the cloud-setup prefix these two alone still need the gateway role.
constexpr std::array<std::string_view, 2> kGatedCloudSetupPaths{
    "/api/v1/fleet-controller/cloud-setup/key",
    "/api/v1/fleet-controller/cloud-setup/apply",
};

bool fleet_path_needs_gateway(Method method, std::string_view path) {
  for (std::string_view exempt : kUngatedFleetPaths)
    if (path == exempt) return false;
  if (path == kEnrollmentOffer) return method != Method::Post;
  if (path.starts_with(kCloudSetup)) {
    for (std::string_view gated : kGatedCloudSetupPaths)
      if (path == gated) return true;
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> required_role(Method method, std::string_view path) {
  if (path == "/api/v1/audio-analysis") return kMonitor;
  if (method == Method::Post && (path == "/api/v1/listen" || path == "/api/v1/listen/start"))
    return kMonitor;
  if (path == "/api/v1/gateway/monitors") return kGateway;
  if (path.starts_with(kFleetPrefix) && fleet_path_needs_gateway(method, path)) return kGateway;
  return std::nullopt;
}

http::Response role_refusal(std::string_view role) {
  // Members in ascending byte order of their keys, as every error body.
  std::string body;
  common::StringSink sink(body);
  common::JsonWriter w(sink);
  w.begin_object().key("error").string(kRoleDisabled).key("role").string(role).end_object();
  return http::json_response(403, std::move(body));
}

std::optional<http::Response> require_role(const NodeRoleReader& read_state,
                                           std::string_view role) {
  if (node_roles::is_role_admitted(read_state(), role)) return std::nullopt;
  return role_refusal(role);
}

bool has_receive_role(const node_roles::NodeRoleState& state) {
  return is_role_admitted(state, "monitor_analyzer") ||
         is_role_admitted(state, "recorder_logger") || is_role_admitted(state, "bridge_router");
}

bool control_only_required(const node_roles::NodeRoleState& state) {
  return node_roles::stop_flag_raised(state) || !node_roles::is_role_admitted(state, kMonitor);
}

std::function<std::optional<http::Response>(const http::Request&, const http::Route&)>
gate_routes_by_role(http::OperatorAccess access, NodeRoleReader read_state) {
  return [access = std::move(access), read_state = std::move(read_state)](
             const http::Request& request, const http::Route&) -> std::optional<http::Response> {
    auto role = required_role(request.method, request.path);
    if (!role) return std::nullopt;
    auto caller = http::authorize_bearer_role(request.headers, access, false);
    if (!caller) return std::move(caller.error());
    return require_role(read_state, *role);
  };
}

}  // namespace node_roles
