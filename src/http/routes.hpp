// The operator route table of the full server: every path and method with its body limit and the
// checks its handler makes, the request time budget, the shaping of error answers on the own NMOS
// paths, and the assembly of the router with its layers in their fixed order. The table is fixed
// at build time; routes whose handlers are not part of this build answer 501 after their guards.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/api.hpp"
#include "http/security.hpp"

namespace http {

// One row of the operator route table.
struct OperatorRoute {
  http::Method method;
  std::string_view pattern;
  std::size_t body_limit;  // 0: the router-wide limit
  http::Access access;
  bool own_guard;     // reaches the role guard through a guard of its own family
  bool same_origin;   // also calls the same-origin guard
  bool origin_first;  // ... before the role guard
};

// The 170 method routes over 159 paths, grouped by family.
std::span<const OperatorRoute> operator_routes();

inline constexpr std::string_view kNotAvailable = "not available in this build";

// The guards a route's handler runs before its own logic, in the route's order; the first
// refusal, or nothing.
std::optional<http::Response> check_route_guards(const OperatorRoute& route,
                                                 const http::OperatorAccess& access,
                                                 const http::Headers& headers);

// Seconds a request has to produce its response head: 2, or the longer budget of the few routes
// that do long work, for a caller who passes the bearer and same-origin checks.
unsigned request_time_budget(const http::OperatorAccess& access, http::Method method,
                             std::string_view path, const http::Headers& headers);

// "/x-nmos" exactly, or a path beginning "/x-nmos/".
bool is_nmos_path(std::string_view path);
// The standard reason phrase of a status ("Not Found"), or empty for a status without one.
std::string_view reason_phrase(unsigned status);
// {"code":N,"debug":null,"error":"<reason phrase, or NMOS request failed>"}.
std::string nmos_error_body(unsigned status);
// {"code":N,"debug":null,"error":"<message>"}: the one writer of the NMOS error body.
std::string nmos_error_body(unsigned status, std::string_view message);
// On an NMOS path, an error answer that is not JSON (or the time-out layer's own 408) becomes
// the NMOS error body, keeping only an Allow header; a 401 gains the bearer challenge.
void shape_nmos_answer(std::string_view path, http::Response& response, bool timed_out);

// A handler built by the family that owns a route, bound to that route.
struct BoundHandler {
  http::Method method;
  std::string pattern;
  http::Handler handler;
};

struct OperatorRouterSettings {
  http::OperatorAccess access;
  http::HostPolicy host_policy;
  // The restricted actions layer, wanted only with the private local audit options.
  http::RequestFilter restrict_actions;
  // The node-role gate.
  std::function<std::optional<http::Response>(const http::Request&, const http::Route&)> role_gate;
  // Handlers of the families built so far; every other route answers 501 after its guards.
  std::vector<BoundHandler> handlers;
};

// Registers the table's routes, then the layers (restricted actions, security headers, Host
// policy, time-out with NMOS shaping, node-role gate, body limits). Fails when a handler is bound
// to a route the table does not have, or twice.
std::expected<http::Router, std::string> build_operator_router(OperatorRouterSettings settings);

}  // namespace http
