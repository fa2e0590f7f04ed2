// The node's own NMOS API on the operator listener: the IS-04 node API and IS-05 connection API
// under "/x-nmos" (GETs that first bring the own receivers in step with the adopted configuration,
// and the staged PATCH whose apply task commits, waits for the monitor's adoption and rolls back),
// the NMOS error body every failure there takes, and the operator route GET
// "/api/v1/nmos-receiver". The own receivers, the registration worker and the configuration
// activation share one permit; no lock is held across a wait. Handlers run on the io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/api.hpp"
#include "http/routes.hpp"
#include "http/security.hpp"
#include "nmos_receiver/error.hpp"
#include "nmos_receiver/state.hpp"
#include "nmos_receiver/tai.hpp"
#include "status/state.hpp"

namespace server {
struct ConfigApplyContext;
class ActivationPermit;
}  // namespace server

namespace nmos_registration {
struct RegistrationStatus;
}

namespace nmos_control {

inline constexpr std::string_view kControlDisabled = "NMOS receiver control is disabled";
inline constexpr auto kAdoptionTimeout = std::chrono::seconds(7);

// The NMOS error answer: {"code": status, "debug": null, "error": message}.
http::Response nmos_error_body(unsigned status, std::string_view message);
// A receiver refusal's status when it lies in 100..999, else 500.
http::Response from_api_error(const nmos_receiver::ReceiverError& error);
http::Response from_bad_request(std::string_view message);
// An operator answer (a guard's, the activation's) with its status; its "error" member when that
// is a string, else "receiver configuration failed".
http::Response from_operator_response(const http::Response& response);
http::Response from_json_error();

struct ControlRoutes {
  std::shared_ptr<const http::OperatorAccess> access;
  status::SharedMonitorState monitor;
  // None: own-receiver control is disabled.
  std::shared_ptr<nmos_receiver::SharedOwnReceivers> receivers;
  // None: the registration worker does not run.
  std::shared_ptr<nmos_registration::RegistrationStatus> registration;
  // The one permit shared with the configuration activation and the registration worker.
  std::shared_ptr<server::ActivationPermit> gate;
  std::shared_ptr<const server::ConfigApplyContext> apply;
  nmos_receiver::TaiGate tai_gate;
  std::chrono::milliseconds adoption_timeout = kAdoptionTimeout;
};

// The receiver-control status document (members in byte order).
nlohmann::json receiver_control_status(const ControlRoutes& routes);

std::vector<http::BoundHandler> control_route_handlers(ControlRoutes routes);

}  // namespace nmos_control
