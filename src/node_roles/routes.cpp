// The node-role routes. Bodies are read before the access checks; the limit routes check that
// they are in service before their range; every write goes to the state store's one worker, whose
// transaction makes the revision check and the write one step, so of two saves based on one
// revision exactly one succeeds.
#include "node_roles/routes.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "http/api_async.hpp"
#include "persistence/client.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the sized operator delete of the frame
// base and warns about a mismatch that is not there (both are Asio's own frame functions).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace node_roles {

namespace {

constexpr std::string_view kNodeRolesPath = "/api/v1/node-roles";
constexpr std::string_view kIoLimitPath = "/api/v1/rtc-io-limit";
constexpr std::string_view kCheckerLimitPath = "/api/v1/pcm-checker-limit";

// What one request reads of the monitoring state under its lock.
struct RolesLookup {
  bool limits_in_service = false;
  std::shared_ptr<persistence::PersistenceClient> persistence;
};

RolesLookup look_up(const NodeRoleRoutes& routes) {
  std::lock_guard lock(routes.monitor->mutex);
  const status::MonitorState& s = routes.monitor->state;
  // The runtime limits are in service once the capture runtime checks its sources itself.
  return RolesLookup{s.listen_source_check, s.persistence};
}

std::optional<http::Response> refuse_change(const NodeRoleRoutes& routes,
                                            const http::Headers& headers) {
  if (auto role = http::authorize_bearer_role(headers, *routes.access, true); !role)
    return std::move(role.error());
  if (auto origin = http::reject_cross_origin(headers); !origin) return std::move(origin.error());
  return std::nullopt;
}

http::Response view_answer(const NodeRoleRoutes& routes) {
  auto view = current_roles_view(routes);
  if (!view) return error_response(view.error());
  return http::json_response(200, common::dump_json_value(*view));
}

// Hands the update to the worker and answers the view built after the save.
http::Task<http::Response> save_and_answer(NodeRoleRoutes routes, Update update) {
  std::shared_ptr<persistence::PersistenceClient> client = look_up(routes).persistence;
  if (!client) co_return error_response(NodeRoleError::unavailable());
  persistence::NodeRoleSaveResult saved =
      co_await persistence::submit_node_roles_request(*client, std::move(update));
  if (!saved) co_return error_response(saved.error());
  co_return view_answer(routes);
}

template <class Body>
using LimitUpdate = std::expected<Update, NodeRoleError> (*)(const Body&, const Saved&);

template <class Body>
http::Reply put_limit(const NodeRoleRoutes& routes, http::Request& request,
                      LimitUpdate<Body> make_update) {
  auto body = http::read_json_body<Body>(request);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_change(routes, request.headers)) return std::move(*refused);
  const RolesLookup lookup = look_up(routes);
  std::optional<Saved> saved;
  if (lookup.persistence && lookup.persistence->health)
    saved = persistence::read_node_roles_mirror(*lookup.persistence->health);
  if (!lookup.limits_in_service || !saved) return error_response(NodeRoleError::unavailable());
  auto update = make_update(*body, *saved);
  if (!update) return error_response(update.error());
  return http::defer(save_and_answer(routes, std::move(*update)));
}

}  // namespace

http::Response error_response(const NodeRoleError& error) {
  switch (error.kind) {
    case NodeRoleError::Kind::Invalid:
      return http::error_response(422, error.message);
    case NodeRoleError::Kind::Changed:
      return http::error_response(409, kRolesChanged);
    case NodeRoleError::Kind::Unavailable:
      break;
  }
  return http::error_response(503, kRolesUnavailable);
}

std::expected<nlohmann::json, NodeRoleError> current_roles_view(const NodeRoleRoutes& routes) {
  const RolesLookup lookup = look_up(routes);
  std::optional<Saved> saved;
  if (lookup.persistence && lookup.persistence->health)
    saved = persistence::read_node_roles_mirror(*lookup.persistence->health);
  if (!saved || !routes.running) return std::unexpected(NodeRoleError::unavailable());
  RolesViewInputs inputs;
  inputs.limits_in_service = lookup.limits_in_service;
  inputs.saved = std::move(*saved);
  inputs.running = *routes.running;
  // No shared audio I/O state exists in this build: no endpoint can be recovered.
  inputs.audio_io = nullptr;
  return roles_view(inputs);
}

std::expected<Update, NodeRoleError> io_limit_update(const IoLimitUpdate& body,
                                                     const Saved& saved) {
  if (body.io_thread_limit < kMinIoThreadLimit || body.io_thread_limit > kMaxIoThreadLimit)
    return std::unexpected(NodeRoleError::invalid(std::string(kIoLimitRange)));
  Update update;
  update.expected_revision = body.expected_revision;
  update.enabled_roles = saved.enabled_roles;
  update.confirm_restart_consequences = body.confirm_restart_consequences;
  update.processing_workers = body.io_thread_limit;
  update.processing_transport = ProcessingTransport::Udp;
  return update;
}

std::expected<Update, NodeRoleError> checker_limit_update(const CheckerLimitUpdate& body,
                                                          const Saved& saved) {
  if (body.checker_threads < recovery::kMinCheckerThreads ||
      body.checker_threads > recovery::kMaxCheckerThreads)
    return std::unexpected(NodeRoleError::invalid(std::string(kCheckerLimitRange)));
  Update update;
  update.expected_revision = body.expected_revision;
  update.enabled_roles = saved.enabled_roles;
  update.confirm_restart_consequences = body.confirm_restart_consequences;
  update.checker_threads = body.checker_threads;
  return update;
}

std::vector<http::BoundHandler> node_role_route_handlers(NodeRoleRoutes routes) {
  auto shared = std::make_shared<const NodeRoleRoutes>(std::move(routes));
  std::vector<http::BoundHandler> handlers;
  handlers.push_back(
      {http::Method::Get, std::string(kNodeRolesPath), [shared](http::Request& request) {
         if (auto role = http::authorize_bearer_role(request.headers, *shared->access, false);
             !role)
           return http::Reply(std::move(role.error()));
         return http::Reply(view_answer(*shared));
       }});
  handlers.push_back(
      {http::Method::Put, std::string(kNodeRolesPath), [shared](http::Request& request) {
         auto update = http::read_json_body<Update>(request);
         if (!update) return http::Reply(std::move(update.error()));
         if (auto refused = refuse_change(*shared, request.headers))
           return http::Reply(std::move(*refused));
         // The checks that need no worker answer at once.
         if (auto valid = persistence::validate_node_role_request(*update); !valid)
           return http::Reply(error_response(valid.error()));
         return http::defer(save_and_answer(*shared, std::move(*update)));
       }});
  handlers.push_back(
      {http::Method::Put, std::string(kIoLimitPath), [shared](http::Request& request) {
         return put_limit<IoLimitUpdate>(*shared, request, io_limit_update);
       }});
  handlers.push_back(
      {http::Method::Put, std::string(kCheckerLimitPath), [shared](http::Request& request) {
         return put_limit<CheckerLimitUpdate>(*shared, request, checker_limit_update);
       }});
  return handlers;
}

}  // namespace node_roles
