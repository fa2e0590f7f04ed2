// The settings routes beside the recorder settings: GET "/api/v1/notifications" (the configured
// notification destinations and the state store's status), POST "/api/v1/notifications/test"
// (a test notification queued by the notification outbox through the state store's worker) and
// POST "/api/v1/updates/check" (a manual check for a newer release, at most one at a time, run on
// the blocking pool). None of them changes configuration; every one is administrator only, and
// the two POST routes refuse cross-origin requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/record.hpp"
#include "http/api.hpp"
#include "http/routes.hpp"
#include "http/security.hpp"
#include "server/update_client.hpp"
#include "server/updates.hpp"
#include "status/state.hpp"

namespace server {
class ServerRuntime;
}

namespace config {

inline constexpr std::string_view kInvalidTestIds = "invalid test destination or request ID";
inline constexpr std::string_view kTestNotQueued =
    "notification test could not be queued; verify the enabled destination and persistence "
    "status";

// The body of POST "/api/v1/notifications/test".
struct NotificationTest {
  std::string destination_id;
  std::string request_id;
};

// The body of POST "/api/v1/updates/check": no members ("{}", or "[]").
struct UpdateCheckRequest {};

// 1 to `max_bytes` bytes, each an ASCII letter, digit, "-" or "_".
bool is_test_identifier(std::string_view text, std::size_t max_bytes);
// Both identifiers within their rules (destination 64 bytes, request 80).
bool valid_test_identifiers(const NotificationTest& test);

struct SettingsRoutes {
  status::SharedMonitorState monitor;
  std::shared_ptr<const http::OperatorAccess> access;
  // The notification destinations view: one {"enabled","id","transport"} per configured
  // destination, copied unchanged into every answer.
  std::shared_ptr<const nlohmann::json> destinations =
      std::make_shared<const nlohmann::json>(nlohmann::json::array());
  std::shared_ptr<server::UpdateCheckState> update_check;
  // The runtime whose blocking pool runs the manual update check.
  server::ServerRuntime* runtime = nullptr;
  // Where the manual check looks; absent: the build's manifest endpoint.
  std::optional<server::UpdateSettings> update_settings;
};

// The three routes bound to their handlers, for the operator router.
std::vector<http::BoundHandler> settings_route_handlers(SettingsRoutes routes);

}  // namespace config

template <>
struct common::RecordSchema<config::NotificationTest> {
  using T = config::NotificationTest;
  static constexpr std::string_view name = "NotificationTest";
  static constexpr auto fields =
      std::make_tuple(common::field<&T::destination_id>("destination_id"),
                      common::field<&T::request_id>("request_id"));
};

template <>
struct common::RecordSchema<config::UpdateCheckRequest> {
  static constexpr std::string_view name = "UpdateCheckRequest";
  static constexpr auto fields = std::make_tuple();
};
