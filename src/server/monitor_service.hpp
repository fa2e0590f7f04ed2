// The full server's operator side as a service of the main server task: it assembles the
// monitoring state, builds the operator router with the handlers built so far (every other route
// answers 501 after its guards), serves it on the listener the main task bound, prints the ready
// line and, at the stop, gives requests in flight one second before it closes what is left.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

#include "server/task.hpp"
#include "status/state.hpp"

namespace server {

inline constexpr std::string_view kMonitorReadyPrefix = "Tolvane Monitor ready on ";
inline constexpr std::string_view kMonitorReadySuffix =
    " (L16/L24 development receive-point monitoring; local PTP status available in API/UI)";

// The monitoring state of a start: the configuration owner with the sources and revision of the
// applied configuration, the configuration apply state of a server without a capture runtime
// (editing available, nothing applied), the shared persistence client, the process's clock
// identity for media links and the initial PTP capture status.
std::expected<status::SharedMonitorState, std::string> assemble_monitor_state(
    const server::ServerState& state);

inline constexpr std::string_view kIncarnationRandomUnavailable =
    "gateway incarnation randomness unavailable";
inline constexpr std::string_view kIncarnationZero = "alarm process incarnation must be nonzero";

// The process incarnation (16 random bytes as 32 lower-case hex digits) from a draw of the
// random source: the draw's failure and an all-zero value are refused.
std::expected<std::string, std::string> process_incarnation_from(
    common::IoResult<std::string> draw);

std::unique_ptr<server::Service> make_monitor_service();

}  // namespace server
