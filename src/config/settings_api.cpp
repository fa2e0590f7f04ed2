// The settings routes. Locks (the monitoring state's, the update-check record's) are held only
// while values are copied; the waits are for the preceding telemetry audit, the worker's reply and
// the blocking update check, none of them under a lock.
#include "config/settings_api.hpp"

#include <mutex>
#include <utility>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "http/api_async.hpp"
#include "persistence/client.hpp"
#include "server/audit.hpp"
#include "server/runtime.hpp"
#include "status/publisher.hpp"
#include "status/state_document.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the sized operator delete of the frame
// base and warns about a mismatch that is not there (both are Asio's own frame functions).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace config {

namespace {

constexpr std::string_view kNotificationsPath = "/api/v1/notifications";
constexpr std::string_view kNotificationTestPath = "/api/v1/notifications/test";
constexpr std::string_view kUpdateCheckPath = "/api/v1/updates/check";
constexpr std::string_view kUpdateCheckUnavailable = "update check unavailable";
constexpr std::size_t kMaxDestinationIdBytes = 64;
constexpr std::size_t kMaxRequestIdBytes = 80;

std::optional<http::Response> refuse_post(const SettingsRoutes& routes,
                                          const http::Headers& headers) {
  if (auto role = http::authorize_bearer_role(headers, *routes.access, true); !role)
    return std::move(role.error());
  if (auto origin = http::reject_cross_origin(headers); !origin) return std::move(origin.error());
  return std::nullopt;
}

http::Response get_notifications(const SettingsRoutes& routes, const http::Request& request) {
  if (auto role = http::authorize_bearer_role(request.headers, *routes.access, true); !role)
    return std::move(role.error());
  nlohmann::json answer = nlohmann::json::object();
  {
    std::lock_guard lock(routes.monitor->mutex);
    answer["destinations"] = *routes.destinations;
    answer["status"] = status::status_availability_value(routes.monitor->state.persistence.get());
  }
  return http::json_response(200, common::dump_json_value(answer));
}

// A reply that says in so many words that nothing was queued.
bool says_not_queued(const std::string& reply) {
  auto value = common::parse_json_value(reply);
  if (!value || !value->is_object()) return true;
  auto queued = value->find("queued");
  return queued != value->end() && queued->is_boolean() && !queued->get<bool>();
}

http::Task<http::Response> queue_test(SettingsRoutes routes, NotificationTest test) {
  const std::uint64_t now = common::uptime_raw_now_ns();
  server::PrecedingAudit preceding;
  std::shared_ptr<persistence::PersistenceClient> client;
  {
    std::lock_guard lock(routes.monitor->mutex);
    preceding = status::publish_status_snapshot_now(routes.monitor->state, now);
    client = routes.monitor->state.persistence;
  }
  std::optional<common::JsonResponse> refused =
      co_await server::await_preceding_audit(std::move(preceding));
  if (refused) co_return http::from_json_response(std::move(*refused));
  if (!client) co_return http::error_response(503, kTestNotQueued);
  persistence::NotificationTestArgs args{std::move(test.destination_id), std::move(test.request_id),
                                         now};
  persistence::HistoryReply reply =
      co_await persistence::request_notification_test(*client, std::move(args));
  // The operator sees one text whatever kept the test from the queue.
  if (!reply || says_not_queued(*reply)) co_return http::error_response(503, kTestNotQueued);
  co_return http::json_response(200, std::move(*reply));
}

http::Task<http::Response> run_update_check(SettingsRoutes routes, server::ManualCheckClaim claim) {
  const server::UpdateSettings settings =
      routes.update_settings.value_or(server::default_update_settings());
  std::optional<common::JsonResponse> answer;
  if (routes.runtime != nullptr) {
    // Named first: a temporary inside a co_await expression is destroyed twice by g++ 12.
    auto check = [claim = std::move(claim), settings]() mutable {
      return server::run_claimed_check(std::move(claim), settings);
    };
    answer = co_await server::run_blocking(*routes.runtime, std::move(check));
  }
  // The task never ran: the claim, dropped unrun, gave the flag back.
  if (!answer) co_return http::error_response(503, kUpdateCheckUnavailable);
  co_return http::from_json_response(std::move(*answer));
}

}  // namespace

bool is_test_identifier(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '_') return false;
  }
  return true;
}

bool valid_test_identifiers(const NotificationTest& test) {
  return is_test_identifier(test.destination_id, kMaxDestinationIdBytes) &&
         is_test_identifier(test.request_id, kMaxRequestIdBytes);
}

std::vector<http::BoundHandler> settings_route_handlers(SettingsRoutes routes) {
  auto shared = std::make_shared<const SettingsRoutes>(std::move(routes));
  std::vector<http::BoundHandler> handlers;
  handlers.push_back(
      {http::Method::Get, std::string(kNotificationsPath), [shared](http::Request& request) {
         return http::Reply(get_notifications(*shared, request));
       }});
  handlers.push_back(
      {http::Method::Post, std::string(kNotificationTestPath), [shared](http::Request& request) {
         auto test = http::read_json_body<NotificationTest>(request);
         if (!test) return http::Reply(std::move(test.error()));
         if (auto refused = refuse_post(*shared, request.headers))
           return http::Reply(std::move(*refused));
         if (!valid_test_identifiers(*test))
           return http::Reply(http::error_response(400, kInvalidTestIds));
         return http::defer(queue_test(*shared, std::move(*test)));
       }});
  handlers.push_back(
      {http::Method::Post, std::string(kUpdateCheckPath), [shared](http::Request& request) {
         auto body = http::read_json_body<UpdateCheckRequest>(request);
         if (!body) return http::Reply(std::move(body.error()));
         if (auto refused = refuse_post(*shared, request.headers))
           return http::Reply(std::move(*refused));
         auto claim = server::claim_check(shared->update_check);
         if (!claim) return http::Reply(std::move(claim.error()));
         return http::defer(run_update_check(*shared, std::move(*claim)));
       }});
  return handlers;
}

}  // namespace config
