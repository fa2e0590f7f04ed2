// The operator route table and its layers. The table is one array of rows; the router is built
// from it once and is immutable afterwards. The time budget authenticates the caller itself so
// that only a checked caller gets a longer budget.
#include "http/routes.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/json.hpp"

namespace http {

namespace {

using M = http::Method;
using A = http::Access;

constexpr std::string_view kNmosPrefix = "/x-nmos/";
constexpr std::string_view kNmosRoot = "/x-nmos";
constexpr std::string_view kNmosFallbackReason = "NMOS request failed";
constexpr std::string_view kNmosChallenge = "Bearer realm=\"Tolvane NMOS\"";

constexpr unsigned kDefaultBudget = 2;

// Columns: method, pattern, body limit (0: router-wide), access, own guard, same origin, origin
// checked first.
constexpr OperatorRoute kOperatorRoutes[] = {
    // Index page and assets
    {M::Get, "/", 0, A::Open, false, false, false},
    {M::Get, "/assets/{name}", 0, A::Open, false, false, false},
    // Access, state and live
    {M::Get, "/api/v1/fleet", 0, A::Viewer, false, false, false},
    {M::Get, "/api/v1/access", 0, A::Open, false, false, false},
    {M::Get, "/api/v1/session", 0, A::Viewer, false, false, false},
    {M::Get, "/api/v1/state", 0, A::Viewer, false, false, false},
    {M::Get, "/api/v1/live", 0, A::Viewer, false, true, false},
    // Configuration, node roles and updates
    {M::Get, "/api/v1/node-roles", 2048, A::Viewer, false, false, false},
    {M::Put, "/api/v1/node-roles", 2048, A::Admin, false, true, false},
    {M::Put, "/api/v1/pcm-checker-limit", 2048, A::Admin, false, true, false},
    {M::Put, "/api/v1/rtc-io-limit", 2048, A::Admin, false, true, false},
    {M::Post, "/api/v1/updates/check", 1024, A::Admin, false, true, false},
    {M::Get, "/api/v1/config", 0, A::Admin, false, false, false},
    {M::Put, "/api/v1/config", 0, A::Admin, true, true, false},
    {M::Get, "/api/v1/config/export", 0, A::Admin, false, false, false},
    {M::Get, "/api/v1/config/provenance", 0, A::Admin, false, false, false},
    {M::Post, "/api/v1/config/sdp/preview", 0, A::Admin, false, true, false},
    {M::Get, "/api/v1/notifications", 0, A::Admin, false, false, false},
    {M::Post, "/api/v1/notifications/test", 0, A::Admin, false, true, false},
    // Sources and discovery
    {M::Get, "/api/v1/sources", 0, A::Viewer, true, false, false},
    {M::Post, "/api/v1/sources/{id}/action", 4096, A::Admin, false, true, false},
    {M::Post, "/api/v1/sources/{id}/reconnect", 4096, A::Admin, false, true, false},
    {M::Post, "/api/v1/sources/{id}/schedule", 4096, A::Admin, false, true, false},
    {M::Get, "/api/v1/nmos-receiver", 0, A::Admin, false, false, false},
    {M::Get, "/x-nmos", 0, A::Admin, false, false, false},
    {M::Get, "/x-nmos/", 0, A::Admin, false, false, false},
    {M::Get, "/x-nmos/{*path}", 32768, A::Admin, true, false, false},
    {M::Patch, "/x-nmos/{*path}", 32768, A::Admin, false, true, false},
    {M::Get, "/api/v1/ravenna", 0, A::Admin, false, false, false},
    {M::Put, "/api/v1/ravenna", 0, A::Admin, false, true, false},
    {M::Post, "/api/v1/ravenna/preview", 0, A::Admin, false, true, false},
    {M::Post, "/api/v1/ravenna/monitor", 0, A::Admin, false, true, false},
    {M::Get, "/api/v1/nmos", 0, A::Admin, false, false, false},
    {M::Put, "/api/v1/nmos", 0, A::Admin, false, true, false},
    {M::Post, "/api/v1/nmos/refresh", 0, A::Admin, false, true, false},
    {M::Post, "/api/v1/nmos/preview", 0, A::Admin, false, true, false},
    {M::Post, "/api/v1/nmos/monitor", 0, A::Admin, false, true, false},
    {M::Get, "/api/v1/sap", 0, A::Admin, false, false, false},
    {M::Put, "/api/v1/sap", 0, A::Admin, false, true, false},
    {M::Get, "/api/v1/sap/sdp", 0, A::Admin, false, false, false},
    {M::Post, "/api/v1/sap/monitor", 0, A::Admin, false, true, false},
    // Alarms, events and incidents
    {M::Post, "/api/v1/incidents/audio", 8192, A::Admin, false, true, false},
    {M::Get, "/api/v1/events", 0, A::Viewer, false, false, false},
    {M::Get, "/api/v1/events.csv", 0, A::Viewer, false, false, false},
    {M::Post, "/api/v1/alarms/ack", 0, A::Viewer, false, true, false},
    {M::Post, "/api/v1/alarms/mute", 0, A::Admin, false, true, false},
    {M::Get, "/api/v1/incidents", 0, A::Admin, false, false, false},
    // Recorder, storage and analysis
    {M::Post, "/api/v1/logger/schedule/preview", 8192, A::Admin, false, true, false},
    {M::Post, "/api/v1/logger/schedule/action", 8192, A::Admin, false, true, false},
    {M::Get, "/api/v1/audio-analysis", 0, A::Viewer, false, false, false},
    {M::Get, "/api/v1/storage", 0, A::Admin, false, false, false},
    {M::Post, "/api/v1/storage/preview", 0, A::Admin, false, true, false},
    {M::Post, "/api/v1/storage/mount", 0, A::Admin, false, true, false},
    {M::Get, "/api/v1/logger/output-observations", 0, A::Admin, false, false, false},
    {M::Get, "/api/v1/logger/loss", 0, A::Admin, false, false, false},
    {M::Get, "/api/v1/logger", 0, A::Viewer, false, false, false},
    {M::Put, "/api/v1/logger", 0, A::Admin, true, true, false},
    // Archive, evidence and exports
    {M::Post, "/api/v1/archive/bookmarks", 8192, A::Admin, false, true, false},
    {M::Post, "/api/v1/archive/bookmarks/export", 8192, A::Admin, false, true, false},
    {M::Post, "/api/v1/archive/inventory", 8192, A::Admin, false, true, false},
    {M::Post, "/api/v1/archive/verify", 8192, A::Admin, false, true, false},
    {M::Get, "/api/v1/evidence", 0, A::Admin, false, false, false},
    {M::Post, "/api/v1/evidence/status", 8192, A::Admin, false, true, false},
    {M::Post, "/api/v1/evidence/export", 8192, A::Admin, false, true, false},
    {M::Post, "/api/v1/evidence/release", 8192, A::Admin, false, true, false},
    {M::Post, "/api/v1/archive/search", 8192, A::Viewer, false, true, false},
    {M::Post, "/api/v1/archive/preview", 8192, A::Viewer, false, true, false},
    {M::Post, "/api/v1/archive/programme/preview", 8192, A::Admin, false, true, false},
    {M::Post, "/api/v1/archive/programme/submit", 8192, A::Admin, false, true, false},
    {M::Post, "/api/v1/archive/programme/reconcile", 1024, A::Admin, false, true, false},
    {M::Get, "/api/v1/archive/export-jobs", 16384, A::Viewer, false, false, false},
    {M::Post, "/api/v1/archive/export-jobs", 16384, A::Admin, false, true, false},
    {M::Post, "/api/v1/archive/export-jobs/cancel", 1024, A::Admin, false, true, false},
    {M::Post, "/api/v1/archive/finite-pcm/export", 4096, A::Viewer, false, true, false},
    {M::Post, "/api/v1/archive/long-pcm/export", 4096, A::Viewer, true, true, false},
    {M::Post, "/api/v1/archive/export", 8192, A::Viewer, false, true, false},
    {M::Post, "/api/v1/archive/raw-export", 8192, A::Viewer, false, true, false},
    // Browser listening
    {M::Post, "/api/v1/listen/start", 0, A::Viewer, false, true, false},
    {M::Post, "/api/v1/listen", 0, A::Viewer, false, true, false},
    {M::Get, "/api/v1/listen/{lease}/frames", 0, A::Viewer, false, false, false},
    {M::Post, "/api/v1/listen/stop", 0, A::Viewer, false, true, false},
    // Audio I/O and bridge
    {M::Get, "/api/v1/audio-io", 0, A::Viewer, false, false, false},
    {M::Get, "/api/v1/audio-io/events", 0, A::Viewer, false, false, false},
    {M::Get, "/api/v1/audio-io/pcm/{id}", 0, A::Viewer, false, false, false},
    {M::Post, "/api/v1/audio-io/configure", 16384, A::Admin, false, true, false},
    {M::Post, "/api/v1/audio-io/actions", 4096, A::Viewer, false, true, false},
    {M::Get, "/api/v1/bridge", 0, A::Viewer, false, false, false},
    {M::Post, "/api/v1/bridge/configure", 4096, A::Admin, false, true, false},
    {M::Post, "/api/v1/bridge/preview", 4096, A::Admin, false, true, false},
    {M::Post, "/api/v1/bridge/actions", 4096, A::Viewer, false, true, false},
    // Stream router
    {M::Post, "/api/v1/router/handoff", 4096, A::Admin, false, true, false},
    {M::Post, "/api/v1/router/incoming-preview", 9216, A::Admin, false, true, false},
    {M::Post, "/api/v1/router/incoming-save", 9216, A::Admin, false, true, false},
    {M::Get, "/api/v1/router/connections", 0, A::Admin, true, true, false},
    {M::Get, "/api/v1/router/connections/events", 0, A::Admin, true, true, false},
    {M::Post, "/api/v1/router/connections/command", 8192, A::Admin, true, true, false},
    {M::Get, "/api/v1/router/catalog", 0, A::Viewer, false, false, false},
    {M::Get, "/api/v1/router/config", 65536, A::Viewer, false, false, false},
    {M::Put, "/api/v1/router/config", 65536, A::Admin, false, true, false},
    {M::Post, "/api/v1/router/start", 4096, A::Viewer, false, true, false},
    {M::Post, "/api/v1/router/stop", 4096, A::Viewer, false, true, false},
    {M::Get, "/api/v1/router/status", 0, A::Viewer, false, false, false},
    {M::Get, "/api/v1/router/events", 0, A::Viewer, false, false, false},
    // Gateway
    {M::Get, "/api/v1/gateway/experimental-relay", 0, A::Viewer, false, false, false},
    {M::Post, "/api/v1/gateway/experimental-relay/actions", 8192, A::Admin, true, true, false},
    {M::Get, "/api/v1/gateway/capabilities", 0, A::Viewer, false, false, false},
    {M::Get, "/api/v1/gateway/snapshot", 0, A::Viewer, false, false, false},
    {M::Post, "/api/v1/gateway/plan", 65536, A::Admin, false, true, false},
    // Fleet controller and nodes
    {M::Get, "/api/v1/fleet-controller/cloud-setup/status", 0, A::Admin, true, false, false},
    {M::Post, "/api/v1/fleet-controller/cloud-setup/key", 4096, A::Admin, true, true, false},
    {M::Post, "/api/v1/fleet-controller/cloud-setup/key/reconcile", 4096, A::Admin, true, true,
     false},
    {M::Post, "/api/v1/fleet-controller/cloud-setup/key/recover", 4096, A::Admin, true, true,
     false},
    {M::Post, "/api/v1/fleet-controller/cloud-setup/apply", 4096, A::Admin, true, true, false},
    {M::Post, "/api/v1/fleet-controller/cloud-setup/apply/inspect", 4096, A::Admin, true, true,
     false},
    {M::Post, "/api/v1/fleet-controller/cloud-setup/apply/reconcile", 4096, A::Admin, true, true,
     false},
    {M::Post, "/api/v1/fleet-controller/cloud-setup/apply/rollback", 4096, A::Admin, true, true,
     false},
    {M::Get, "/api/v1/fleet-controller/cloud-setup", 0, A::Admin, true, false, false},
    {M::Post, "/api/v1/fleet-controller/cloud-setup/preview", 65536, A::Admin, true, true, false},
    {M::Post, "/api/v1/fleet-controller/cloud-setup/save", 65536, A::Admin, true, true, false},
    {M::Get, "/api/v1/fleet-controller/pcm-retained-lineage/{node_id}", 0, A::Admin, false, false,
     false},
    {M::Get, "/api/v1/archive/pairing-readiness", 0, A::Viewer, false, false, false},
    {M::Post, "/api/v1/archive/paired-pcm/selection", 4096, A::Viewer, false, true, false},
    {M::Post, "/api/v1/archive/paired-pcm/export", 4096, A::Viewer, false, true, false},
    {M::Post, "/api/v1/fleet-controller/pcm-interval/export", 4096, A::Admin, false, true, false},
    {M::Post, "/api/v1/fleet-controller/pcm-retained-lineage/assemble", 8192, A::Admin, true, true,
     true},
    {M::Post, "/api/v1/fleet-controller/pcm-retained-lineage/compare", 8192, A::Admin, true, true,
     true},
    {M::Post, "/api/v1/fleet-controller/pcm-retained-lineage/fetch", 4096, A::Admin, false, true,
     true},
    {M::Post, "/api/v1/fleet-controller/pcm-source-read/preview", 4096, A::Admin, false, true,
     true},
    {M::Post, "/api/v1/fleet-controller/pcm-source-read/preview-cancel", 4096, A::Admin, false,
     true, true},
    {M::Post, "/api/v1/fleet-controller/pcm-source-read/request", 4096, A::Admin, false, true,
     true},
    {M::Post, "/api/v1/fleet-controller/pcm-source-read/cancel", 4096, A::Admin, false, true, true},
    {M::Post, "/api/v1/fleet-controller/pcm-source-read/fetch", 4096, A::Admin, false, true, true},
    {M::Get, "/api/v1/fleet-controller/pcm-source-read/{node_id}", 0, A::Admin, false, false,
     false},
    {M::Post, "/api/v1/fleet-controller/recording-export/request", 4096, A::Viewer, true, true,
     false},
    {M::Post, "/api/v1/fleet-controller/recording-export/cancel", 4096, A::Viewer, true, true,
     false},
    {M::Post, "/api/v1/fleet-controller/recording-export/fetch", 4096, A::Viewer, true, true,
     false},
    {M::Get, "/api/v1/fleet-controller/recording-export/{node_id}", 0, A::Viewer, true, false,
     false},
    {M::Post, "/api/v1/fleet-controller/live-listen/start", 4096, A::Viewer, true, true, false},
    {M::Post, "/api/v1/fleet-controller/live-listen/opus/start", 4096, A::Viewer, true, true,
     false},
    {M::Post, "/api/v1/fleet-controller/live-listen/opus/capability", 4096, A::Viewer, true, true,
     false},
    {M::Post, "/api/v1/fleet-controller/live-listen/stop", 4096, A::Viewer, true, true, false},
    {M::Get, "/api/v1/fleet-controller/live-listen/media", 0, A::Open, true, true, false},
    {M::Get, "/api/v1/fleet-controller/live-listen/{node_id}", 0, A::Viewer, true, false, false},
    {M::Post, "/api/v1/fleet-controller/live-source/request", 4096, A::Viewer, true, true, false},
    {M::Get, "/api/v1/fleet-controller/live-source/{node_id}", 0, A::Viewer, true, false, false},
    {M::Get, "/api/v1/fleet-controller/alarm-controls/{node_id}", 0, A::Viewer, true, false, false},
    {M::Post, "/api/v1/fleet-controller/alarm-controls/offer", 4096, A::Viewer, true, true, false},
    {M::Post, "/api/v1/fleet-controller/alarm-controls/prepare", 4096, A::Viewer, true, true,
     false},
    {M::Post, "/api/v1/fleet-controller/alarm-controls/execute", 4096, A::Viewer, true, true,
     false},
    {M::Post, "/api/v1/fleet-controller/alarm-controls/cancel", 4096, A::Viewer, true, true, false},
    {M::Post, "/api/v1/fleet-controller/alarm-controls/reconcile", 4096, A::Viewer, true, true,
     false},
    {M::Post, "/api/v1/fleet-controller/media-clip/request", 4096, A::Viewer, true, true, false},
    {M::Post, "/api/v1/fleet-controller/media-clip/fetch", 4096, A::Viewer, true, true, false},
    {M::Get, "/api/v1/fleet-controller/media-clip/{node_id}", 0, A::Viewer, true, false, false},
    {M::Post, "/api/v1/fleet-controller/diagnostics/request", 4096, A::Viewer, true, true, false},
    {M::Get, "/api/v1/fleet-controller/diagnostics/{node_id}", 0, A::Viewer, true, false, false},
    {M::Get, "/api/v1/fleet-node/connector", 0, A::Admin, false, false, false},
    {M::Get, "/api/v1/fleet-controller/node-ingress", 0, A::Admin, false, false, false},
    {M::Post, "/api/v1/fleet-controller/enrollment/offer", 4096, A::Admin, false, true, false},
    {M::Get, "/api/v1/recorder-pairs", 4096, A::Admin, false, false, false},
    {M::Put, "/api/v1/recorder-pairs", 4096, A::Admin, false, true, false},
    {M::Delete, "/api/v1/recorder-pairs", 4096, A::Admin, false, true, false},
    {M::Get, "/api/v1/recorder-observations", 0, A::Admin, false, false, false},
    {M::Get, "/api/v1/recorder-pcm-observations", 0, A::Admin, false, false, false},
    {M::Get, "/api/v1/fleet-controller", 0, A::Admin, false, false, false},
    {M::Get, "/api/v1/fleet-controller/supervision", 0, A::Admin, false, false, false},
    {M::Get, "/api/v1/gateway/monitors", 0, A::Viewer, false, false, false},
    {M::Get, "/api/v1/fleet-controller/export", 0, A::Admin, false, false, false},
    {M::Post, "/api/v1/fleet-controller/preview", 262144, A::Admin, false, true, false},
    {M::Post, "/api/v1/fleet-controller/apply", 262144, A::Admin, false, true, false},
};

// POST routes with a longer budget: administrator's and viewer's seconds.
struct PostBudget {
  std::string_view path;
  unsigned admin;
  unsigned viewer;
};

constexpr PostBudget kPostBudgets[] = {
    {"/api/v1/archive/paired-pcm/export", 60, 60},
    {"/api/v1/archive/long-pcm/export", 60, 60},
    {"/api/v1/fleet-controller/pcm-interval/export", 60, 2},
    {"/api/v1/archive/search", 10, 10},
    {"/api/v1/archive/export", 10, 10},
    {"/api/v1/archive/preview", 10, 10},
    {"/api/v1/archive/raw-export", 10, 10},
    {"/api/v1/archive/finite-pcm/export", 10, 10},
    {"/api/v1/archive/verify", 10, 2},
    {"/api/v1/archive/inventory", 10, 2},
    {"/api/v1/archive/bookmarks", 10, 2},
    {"/api/v1/archive/bookmarks/export", 10, 2},
    {"/api/v1/evidence/status", 10, 2},
    {"/api/v1/evidence/export", 10, 2},
    {"/api/v1/evidence/release", 10, 2},
    {"/api/v1/incidents/audio", 10, 2},
    {"/api/v1/ravenna/preview", 10, 2},
    {"/api/v1/ravenna/monitor", 10, 2},
    {"/api/v1/nmos/preview", 10, 2},
    {"/api/v1/nmos/monitor", 10, 2},
    {"/api/v1/updates/check", 10, 2},
    {"/api/v1/logger/schedule/action", 12, 2},
};

constexpr unsigned kLoggerPutBudget = 12;
constexpr unsigned kNmosPatchBudget = 20;

struct Reason {
  unsigned status;
  std::string_view phrase;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::optional<http::Response> origin_refusal(const http::Headers& headers) {
  auto passed = http::reject_cross_origin(headers);
  if (!passed) return std::move(passed.error());
  return std::nullopt;
}

// The handler of a route whose family is not part of this build: its guards, then 501.
http::Handler unavailable_handler(const OperatorRoute& route,
                                  std::shared_ptr<const http::OperatorAccess> access) {
  return [&route, access](http::Request& request) -> http::Reply {
    if (auto refusal = check_route_guards(route, *access, request.headers)) return *refusal;
    return http::error_response(501, kNotAvailable);
  };
}

}  // namespace

std::span<const OperatorRoute> operator_routes() {
  return kOperatorRoutes;
}

std::optional<http::Response> check_route_guards(const OperatorRoute& route,
                                                 const http::OperatorAccess& access,
                                                 const http::Headers& headers) {
  if (route.same_origin && route.origin_first) {
    if (auto refusal = origin_refusal(headers)) return refusal;
  }
  if (route.access != A::Open) {
    auto role = http::authorize_bearer_role(headers, access, route.access == A::Admin);
    if (!role) return std::move(role.error());
  }
  if (route.same_origin && !route.origin_first) {
    if (auto refusal = origin_refusal(headers)) return refusal;
  }
  return std::nullopt;
}

unsigned request_time_budget(const http::OperatorAccess& access, http::Method method,
                             std::string_view path, const http::Headers& headers) {
  // Only a route with a longer budget is worth checking the caller for: every other request
  // keeps the default without its token being hashed here as well as in its handler.
  const bool longer = (method == M::Put && path == "/api/v1/logger") ||
                      (method == M::Patch && path.starts_with(kNmosPrefix)) ||
                      (method == M::Post && std::ranges::any_of(kPostBudgets, [&](const auto& e) {
                         return e.path == path;
                       }));
  if (!longer) return kDefaultBudget;
  auto role = http::authorize_bearer_role(headers, access, false);
  if (!role || !http::reject_cross_origin(headers)) return kDefaultBudget;
  bool admin = *role == http::Role::Admin;
  if (admin && method == M::Put && path == "/api/v1/logger") return kLoggerPutBudget;
  if (admin && method == M::Patch && path.starts_with(kNmosPrefix)) return kNmosPatchBudget;
  if (method != M::Post) return kDefaultBudget;
  for (const PostBudget& entry : kPostBudgets) {
    if (entry.path == path) return admin ? entry.admin : entry.viewer;
  }
  return kDefaultBudget;
}

bool is_nmos_path(std::string_view path) {
  return path == kNmosRoot || path.starts_with(kNmosPrefix);
}

std::string_view reason_phrase(unsigned status) {
  for (const Reason& reason : kReasons)
    if (reason.status == status) return reason.phrase;
  return {};
}

std::string nmos_error_body(unsigned status) {
  std::string_view reason = reason_phrase(status);
  return nmos_error_body(status, reason.empty() ? kNmosFallbackReason : reason);
}

std::string nmos_error_body(unsigned status, std::string_view message) {
  std::string body;
  common::StringSink sink(body);
  common::JsonWriter writer(sink);
  writer.begin_object()
      .key("code")
      .u64(status)
      .key("debug")
      .null()
      .key("error")
      .string(message)
      .end_object();
  return body;
}

void shape_nmos_answer(std::string_view path, http::Response& response, bool timed_out) {
  if (!is_nmos_path(path) || response.status < 400 || response.status > 599) return;
  const std::string* type = response.headers.first("content-type");
  bool json = !timed_out && type != nullptr && http::is_visible_text(*type) &&
              type->starts_with(http::kJsonContentType);
  if (!json) {
    http::Response shaped = http::json_response(response.status, nmos_error_body(response.status));
    if (const std::string* allow = response.headers.first("allow"))
      shaped.headers.add("allow", *allow);
    response = std::move(shaped);
  } else if (response.status == 413) {
    // The listener refuses an oversized body before any handler runs, in its own
    // {"error": text} body: the NMOS API answers it in its error body, with the same text.
    auto refused = common::parse_json_node(response.body_view());
    const common::JsonNode* text = refused ? refused->find("error") : nullptr;
    if (refused && refused->is_object() && refused->keys.size() == 1 && text != nullptr &&
        text->is_string())
      response.body = nmos_error_body(413, text->text);
  }
  if (response.status == 401) response.headers.set("www-authenticate", std::string(kNmosChallenge));
}

std::expected<http::Router, std::string> build_operator_router(OperatorRouterSettings settings) {
  auto access = std::make_shared<const http::OperatorAccess>(settings.access);
  std::vector<http::Route> routes;
  routes.reserve(std::size(kOperatorRoutes));
  for (const OperatorRoute& row : kOperatorRoutes) {
    http::Route route;
    route.method = row.method;
    route.pattern = std::string(row.pattern);
    route.body_limit = row.body_limit;
    route.access = row.access;
    route.own_guard = row.own_guard;
    route.same_origin = row.same_origin;
    route.origin_first = row.origin_first;
    route.handler = unavailable_handler(row, access);
    routes.push_back(std::move(route));
  }
  std::vector<bool> bound(routes.size(), false);
  for (http::BoundHandler& binding : settings.handlers) {
    auto it = std::find_if(routes.begin(), routes.end(), [&](const http::Route& r) {
      return r.method == binding.method && r.pattern == binding.pattern;
    });
    if (it == routes.end())
      return std::unexpected(
          "no such operator route: " + std::string(http::method_name(binding.method)) + " " +
          binding.pattern);
    auto index = static_cast<std::size_t>(it - routes.begin());
    if (bound[index])
      return std::unexpected(
          "operator route bound twice: " + std::string(http::method_name(binding.method)) + " " +
          binding.pattern);
    bound[index] = true;
    it->handler = std::move(binding.handler);
  }

  http::RouterLayers layers;
  layers.restrict_actions = std::move(settings.restrict_actions);
  layers.security_headers = http::apply_security_headers;
  layers.host_policy = [policy = settings.host_policy](const http::Request& request) {
    return http::enforce_host_policy(policy, request);
  };
  layers.time_budget = [access](const http::Request& request) {
    return std::chrono::milliseconds(std::chrono::seconds(
        request_time_budget(*access, request.method, request.path, request.headers)));
  };
  layers.shape_answer = shape_nmos_answer;
  layers.role_gate = std::move(settings.role_gate);
  layers.access_guard = [access](const http::Request& request, const http::Route& route) {
    const OperatorRoute marks{route.method,    route.pattern,     route.body_limit,  route.access,
                              route.own_guard, route.same_origin, route.origin_first};
    return check_route_guards(marks, *access, request.headers);
  };
  layers.body_limit = http::kRouterBodyLimit;
  return http::Router::build(std::move(routes), std::move(layers));
}

}  // namespace http
