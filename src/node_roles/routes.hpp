// The node-role routes of the operator API: GET "/api/v1/node-roles" (the roles view, for an
// administrator or a viewer), PUT "/api/v1/node-roles" (the role set with its start-up thread
// settings) and the two single-setting changes PUT "/api/v1/rtc-io-limit" and
// PUT "/api/v1/pcm-checker-limit". Every change is a compare-and-set on the row's revision that
// the state store's worker carries out in one transaction, needs the explicit restart
// confirmation, takes effect at the next start only, and answers the view built after the save.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "http/api.hpp"
#include "http/routes.hpp"
#include "http/security.hpp"
#include "node_roles/view.hpp"
#include "persistence/config.hpp"
#include "status/state.hpp"

namespace node_roles {

inline constexpr std::string_view kIoLimitRange = "I/O thread limit must be 1..256";
inline constexpr std::string_view kCheckerLimitRange = "PCM checker threads must be 1..64";

// The body of PUT "/api/v1/node-roles" is the state store's save request (its record below).
using Update = persistence::NodeRoleSaveRequest;

// The body of PUT "/api/v1/rtc-io-limit".
struct IoLimitUpdate {
  std::string expected_revision;
  std::uint16_t io_thread_limit = 0;
  bool confirm_restart_consequences = false;
};

// The body of PUT "/api/v1/pcm-checker-limit".
struct CheckerLimitUpdate {
  std::string expected_revision;
  std::uint16_t checker_threads = 0;
  bool confirm_restart_consequences = false;
};

// What the handlers share: the monitoring state (whose lock guards the flag that puts the runtime
// limits in service, and which holds the state store's client), the access settings and what this
// run started with.
struct NodeRoleRoutes {
  status::SharedMonitorState monitor;
  std::shared_ptr<const http::OperatorAccess> access;
  std::shared_ptr<const RunningSettings> running;
};

// 422 {"error": message} for Invalid, 409 for Changed, 503 for Unavailable.
http::Response error_response(const NodeRoleError& error);

// The view of now: the in-service flag and the saved row (the worker's shared copy) read under
// the monitoring state's lock, the running settings copied. Unavailable when the worker has
// published no row.
std::expected<nlohmann::json, NodeRoleError> current_roles_view(const NodeRoleRoutes& routes);

// The change of one limit route as a full update, from the body and the saved row: the row's
// roles kept, "processing_workers" and transport "udp" for the I/O limit, "checker_threads" for
// the checker limit. The range refusal is the route's own text.
std::expected<Update, NodeRoleError> io_limit_update(const IoLimitUpdate& body, const Saved& saved);
std::expected<Update, NodeRoleError> checker_limit_update(const CheckerLimitUpdate& body,
                                                          const Saved& saved);

// The four routes bound to their handlers, for the operator router.
std::vector<http::BoundHandler> node_role_route_handlers(NodeRoleRoutes routes);

}  // namespace node_roles

template <>
struct common::RecordSchema<persistence::NodeRoleSaveRequest> {
  using U = persistence::NodeRoleSaveRequest;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "Update";
  static constexpr auto fields = std::make_tuple(
      common::field<&U::expected_revision>("expected_revision"),
      common::field<&U::enabled_roles>("enabled_roles"),
      common::field<&U::confirm_restart_consequences>("confirm_restart_consequences"),
      common::field<&U::processing_workers>("processing_workers", D),
      common::field<&U::analysis_workers>("analysis_workers", D),
      common::field<&U::checker_threads>("checker_threads", D),
      common::field<&U::processing_transport>("processing_transport", D));
};

template <>
struct common::RecordSchema<node_roles::IoLimitUpdate> {
  using U = node_roles::IoLimitUpdate;
  static constexpr std::string_view name = "IoLimitUpdate";
  static constexpr auto fields = std::make_tuple(
      common::field<&U::expected_revision>("expected_revision"),
      common::field<&U::io_thread_limit>("io_thread_limit"),
      common::field<&U::confirm_restart_consequences>("confirm_restart_consequences"));
};

template <>
struct common::RecordSchema<node_roles::CheckerLimitUpdate> {
  using U = node_roles::CheckerLimitUpdate;
  static constexpr std::string_view name = "CheckerLimitUpdate";
  static constexpr auto fields = std::make_tuple(
      common::field<&U::expected_revision>("expected_revision"),
      common::field<&U::checker_threads>("checker_threads"),
      common::field<&U::confirm_restart_consequences>("confirm_restart_consequences"));
};
