// The full server as a service of the main server task. start() runs the full server's start in
// its fixed order (the incarnation, the local audit options, the monitoring state, the discovery
// runners, the live hub, the capture runtime with its threads, the live state task, the update
// check), assembles the shared application state, builds the operator router with every handler
// of this build behind the restricted-actions guard, prints the ready line and serves. Its stop
// announces the local terminal cutoff, gives requests in flight one second, settles the capture
// runtime's terminal within the cutoff and joins every thread it started, in start order.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "http/routes.hpp"
#include "server/app_state.hpp"
#include "server/task.hpp"
#include "status/state.hpp"

namespace server {

inline constexpr std::string_view kMonitorReadyPrefix = "Tolvane Monitor ready on ";
inline constexpr std::string_view kMonitorReadySuffix =
    " (L16/L24 development receive-point monitoring; local PTP status available in API/UI)";

// The stop's budget: the local terminal must settle within this time after the stop signal.
inline constexpr std::chrono::milliseconds kTerminalBudget{7000};

// The monitoring state of a start: the configuration owner with the sources and revision of the
// applied configuration, the configuration apply state of a server without a capture runtime
// (editing available, nothing applied), the shared persistence client, the process's clock
// identity for media links and the initial PTP capture status; then the durable alarm state the
// state store read at its start (taken from the client once), whose unreadable flag fails.
std::expected<status::SharedMonitorState, std::string> assemble_monitor_state(
    const server::ServerState& state);

inline constexpr std::string_view kIncarnationRandomUnavailable =
    "gateway incarnation randomness unavailable";
inline constexpr std::string_view kIncarnationZero = "alarm process incarnation must be nonzero";

// The process incarnation (16 random bytes as 32 lower-case hex digits) from a draw of the
// random source: the draw's failure and an all-zero value are refused.
std::expected<std::string, std::string> process_incarnation_from(
    common::IoResult<std::string> draw);

// Every operator handler of this build, each family bound with its own copy of the state. New
// families append their handlers here.
std::vector<http::BoundHandler> operator_handlers(const AppState& app);

// The operator router of the full server: the table, the layers and the handlers above, with the
// restricted-actions guard of the local audit outermost.
std::expected<http::Router, std::string> build_monitor_router(
    const AppState& app, http::OperatorAccess access, const node_roles::NodeRoleState& roles);

// Test hooks of the full server's start.
struct MonitorServiceHooks {
  // The capture runtime's control thread never answers readiness.
  bool silent_control = false;
};

std::unique_ptr<server::Service> make_monitor_service(MonitorServiceHooks hooks = {});

}  // namespace server
