// The full server's operator side as a service of the main server task: it assembles the
// monitoring state, builds the operator router with the handlers built so far (every other route
// answers 501 after its guards), serves it on the listener the main task bound, prints the ready
// line and, at the stop, gives requests in flight one second before it closes what is left.
#pragma once

#include <memory>
#include <string_view>

#include "server/task.hpp"
#include "status/state.hpp"

namespace server {

inline constexpr std::string_view kMonitorReadyPrefix = "Tolvane Monitor ready on ";
inline constexpr std::string_view kMonitorReadySuffix =
    " (L16/L24 development receive-point monitoring; local PTP status available in API/UI)";

// The monitoring state of a start: the sources and revision of the stored configuration (until
// the configuration owner is fed by its activation path), the shared persistence client, the
// process's clock identity for media links and the initial PTP capture status.
std::expected<status::SharedMonitorState, std::string> assemble_monitor_state(
    const server::ServerState& state);

std::unique_ptr<server::Service> make_monitor_service();

}  // namespace server
