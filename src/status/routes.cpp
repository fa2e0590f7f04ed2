// Session, fleet and recording loss routes. The loss page is computed by the state store's
// worker; every failure after the access check is the one 503 answer, and the cause stays inside
// the server. A cursor the ledger cannot hold is the caller's fault and is refused before
// anything is queued.
#include "status/routes.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fleet/summary.hpp"
#include "http/api_async.hpp"
#include "persistence/client.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the sized operator delete of the frame
// base and warns about a mismatch that is not there (both are Asio's own frame functions).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace status {

namespace {

constexpr std::string_view kSessionPath = "/api/v1/session";
constexpr std::string_view kFleetPath = "/api/v1/fleet";
constexpr std::string_view kLossPath = "/api/v1/logger/loss";

http::Response loss_unavailable() {
  return http::error_response(503, kLossLedgerUnavailable);
}

http::Task<http::Response> read_loss_page(std::shared_ptr<persistence::PersistenceClient> client,
                                          LossPage page) {
  persistence::HistoryReply reply =
      co_await persistence::query_recording_loss(*client, page.after, page.limit);
  if (!reply) co_return loss_unavailable();
  co_return http::json_response(200, std::move(*reply));
}

}  // namespace

LossPage effective_loss_page(const http::HistoryPageQuery& query) {
  LossPage page;
  page.after = query.after.value_or(0);
  const std::uint64_t limit = query.limit.value_or(kDefaultLossLimit);
  page.limit = limit == 0 ? 1 : std::min(limit, kMaxLossLimit);
  return page;
}

http::Response get_session(const StatusRoutes& routes, const http::Request& request) {
  auto role = http::authorize_bearer_role(request.headers, *routes.access, false);
  if (!role) return std::move(role.error());
  std::string body = R"({"authentication_required":)";
  body += routes.access->no_login ? "false" : "true";
  body += R"(,"role":)";
  body += common::json_quote(http::role_name(*role));
  body += '}';
  return http::json_response(200, std::move(body));
}

http::Response get_fleet(const StatusRoutes& routes, const http::Request& request) {
  auto role = http::authorize_bearer_role(request.headers, *routes.access, false);
  if (!role) return std::move(role.error());
  nlohmann::json document;
  {
    std::lock_guard lock(routes.state->mutex);
    const MonitorState& state = routes.state->state;
    std::optional<std::uint64_t> desired;
    if (state.config_owner) {
      if (auto current = config::current_applied_config(*state.config_owner))
        desired = current->revision;
    }
    document = fleet::fleet_summary(routes.process_incarnation, desired, state.applied_revision);
  }
  return http::json_response(200, common::dump_json_value(document));
}

http::Reply get_recording_loss(const StatusRoutes& routes, const http::Request& request) {
  auto query = http::read_query<http::HistoryPageQuery>(request);
  if (!query) return std::move(query.error());
  auto role = http::authorize_bearer_role(request.headers, *routes.access, true);
  if (!role) return std::move(role.error());
  const LossPage page = effective_loss_page(*query);
  if (page.after > kMaxLossCursor) return http::bad_request(std::string(kLossCursorOutOfRange));
  std::shared_ptr<persistence::PersistenceClient> client;
  {
    std::lock_guard lock(routes.state->mutex);
    client = routes.state->state.persistence;
  }
  if (!client) return loss_unavailable();
  return http::defer(read_loss_page(std::move(client), page));
}

std::vector<http::BoundHandler> status_route_handlers(StatusRoutes routes) {
  auto shared = std::make_shared<const StatusRoutes>(std::move(routes));
  std::vector<http::BoundHandler> handlers;
  handlers.push_back(
      {http::Method::Get, std::string(kSessionPath),
       [shared](http::Request& request) -> http::Reply { return get_session(*shared, request); }});
  handlers.push_back(
      {http::Method::Get, std::string(kFleetPath),
       [shared](http::Request& request) -> http::Reply { return get_fleet(*shared, request); }});
  handlers.push_back(
      {http::Method::Get, std::string(kLossPath), [shared](http::Request& request) -> http::Reply {
         return get_recording_loss(*shared, request);
       }});
  return handlers;
}

}  // namespace status
