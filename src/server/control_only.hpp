// The control-only mode of a node whose role set does not admit the media runtime: a reduced
// operator router (index page, assets, access, session, state, configuration and its export)
// whose every other path answers that the runtime is unavailable, and the writers of the
// editable configuration's two shown forms. The state handed to the router is fixed when the
// router is built; handlers only read it, so any number of requests run at once without locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/document.hpp"
#include "http/api.hpp"
#include "http/security.hpp"

namespace server {

// Why this node runs no media: the reason of the runtime object, the fallback's error and the
// configuration answer's last apply error.
inline constexpr std::string_view UNAVAILABLE_REASON =
    "Monitoring and new recording are unavailable: this node started without its Monitor role. "
    "Review the node's startup Monitor role, then restart the service.";

inline constexpr std::string_view kReadyLinePrefix = "Tolvane control-only setup ready on ";
inline constexpr std::string_view kReadyLineSuffix =
    "; media runtime unavailable; no media owners activated";
inline constexpr std::string_view kStoppedLine =
    "Tolvane control-only HTTP stopped; media runtime was never activated";

// The router-wide body limit of the reduced router.
inline constexpr std::size_t kBodyLimit = 16'384;

// The saved configuration as loaded before the router was built; it never changes afterwards.
struct SavedConfigSnapshot {
  config::EditableConfig config;
  std::uint64_t revision = 0;
  std::uint64_t audit_sequence = 0;
};

// The software status document of the update check, taken under the check's own lock.
using SoftwareStatusSource = std::function<nlohmann::json()>;

// What every route and the time-out layer read. Copies share the same immutable records.
struct ControlOnlyState {
  std::shared_ptr<const http::OperatorAccess> access;
  std::shared_ptr<const SavedConfigSnapshot> saved_config;
  // Empty when the update check is not part of this build: the state route then answers 501.
  SoftwareStatusSource update_status;
  bool insecure_http = false;  // the listener's exposure is plain HTTP without login
};

// What the Host/Origin policy layer receives: the exposure policy, bound port and no-login flag.
using HttpExposure = http::HostPolicy;

// The reduced router with its four layers (security headers, exposure policy, 2 s time-out,
// 16384-byte body limit) and the runtime-unavailable fallback. Fails only on a table fault.
std::expected<http::Router, std::string> build_router(ControlOnlyState state,
                                                      HttpExposure exposure);

// {"activation_requires_restart":true,"available":false,"media_owners_started":false,
//  "reason":UNAVAILABLE_REASON,"state":"control_only"}, built afresh for each answer.
nlohmann::json runtime_status();

// ---------------------------------------------------------------------------------------
// Handlers, one per route of the table. Each reads only its arguments.

http::Response index_page();
http::Response serve_asset(std::string_view name);
http::Response access(const ControlOnlyState& state);
http::Response session(const ControlOnlyState& state, const http::Headers& headers);
http::Response state(const ControlOnlyState& state, const http::Headers& headers);
http::Response config(const ControlOnlyState& state, const http::Headers& headers);
http::Response config_export(const ControlOnlyState& state, const http::Headers& headers);
// Every unrouted path, whatever the method: the role guard (administrator for writes), the
// same-origin rule for writes, then 503 "runtime_unavailable".
http::Response fallback(const ControlOnlyState& state, const http::Request& request);

// The guards a route's handler (or the fallback) runs first, for a caller that waits for the
// invitation to send its body: the refusal, or nothing.
std::optional<http::Response> access_refusal(const ControlOnlyState& state,
                                             const http::Request& request,
                                             const http::Route& route);

// The time a request has to produce its answer: the operator API's rule, 2 s for every route here.
std::chrono::milliseconds request_timeout(const ControlOnlyState& state,
                                          const http::Request& request);
// Sets cache-control, x-content-type-options and the content security policy on any answer.
void security_headers(http::Response& response);

// ---------------------------------------------------------------------------------------
// Editable configuration writers. Both write the same members: sources are normalised on a
// copy (current clock declarations, no original SDP); the configuration is not changed.

// Compact text in declared member order. Fails only when the sink refuses bytes, with
// "failed to write whole buffer"; what was written is left for the caller to discard.
common::IoResult<void> write_config_export(const config::EditableConfig& config,
                                           common::JsonSink& sink);
// The same document as a value tree, members in ascending byte order at every level.
nlohmann::json write_config_view(const config::EditableConfig& config);

}  // namespace server
