// The role gate of the operator API: which fixed requests need a node role, the 403 answer when
// that role is not in force for this run, the request layer that the operator router runs in front
// of every handler, and the start-up's choice of the control-only mode. The running role set is
// fixed at start-up, so the gate only ever copies it; it never changes it.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "http/api.hpp"
#include "http/security.hpp"
#include "node_roles/role_set.hpp"

namespace node_roles {

// Copies the node-role part of the shared runtime state under that state's lock, e.g.
// [&session] { return session.snapshot(); } over a node_roles::SessionRoles.
using NodeRoleReader = std::function<node_roles::NodeRoleState()>;

inline constexpr std::string_view kRoleDisabled = "node role is disabled on this node";

// The role a request needs by its method and its exact path (the target without its query,
// compared byte for byte), or nothing for a request the gate lets through.
std::optional<std::string_view> required_role(http::Method method, std::string_view path);

// 403 {"error": kRoleDisabled, "role": role}, the role exactly as asked.
http::Response role_refusal(std::string_view role);

// Nothing when the role is in force (node_roles::is_role_admitted on a fresh copy of the state),
// else role_refusal. For handlers that ask for a fixed role themselves.
std::optional<http::Response> require_role(const NodeRoleReader& read_state, std::string_view role);

// Whether the node may receive at all: one of "monitor_analyzer", "recorder_logger" and
// "bridge_router" is in force.
bool has_receive_role(const node_roles::NodeRoleState& state);

// The start-up's decision, also the question the control-only mode asks: true when either stop
// flag of the state is raised or when "monitor_analyzer" is not in force, so a normal start without
// monitor_analyzer in the running role set serves control-only.
bool control_only_required(const node_roles::NodeRoleState& state);

// The request layer for http::OperatorRouterSettings::role_gate. A request that needs a
// role first passes the bearer check any reader's route makes (administrator or viewer; its 401 is
// the answer), then require_role (its 403 is the answer); otherwise it goes on to its handler,
// which makes its own access checks as usual.
std::function<std::optional<http::Response>(const http::Request&, const http::Route&)>
gate_routes_by_role(http::OperatorAccess access, NodeRoleReader read_state);

}  // namespace node_roles
