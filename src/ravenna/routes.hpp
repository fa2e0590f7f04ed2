// The RAVENNA operator routes: GET and PUT "/api/v1/ravenna" (the engine's view and its
// interface), POST "/api/v1/ravenna/preview" (describe one session and judge its SDP) and POST
// "/api/v1/ravenna/monitor" (describe it again, require the SDP unchanged, and adopt it as a new
// source through the configuration activation). Bodies are read before any access check. The
// engine's lock is held for one engine step at a time, never across the RTSP fetch, which runs on
// the runtime's blocking workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "http/api.hpp"
#include "http/routes.hpp"
#include "ravenna/engine.hpp"
#include "ravenna/preview.hpp"

namespace server {
struct ConfigApplyContext;
class ServerRuntime;
}  // namespace server

namespace ravenna {

inline constexpr std::string_view kRavennaPath = "/api/v1/ravenna";
inline constexpr std::string_view kRavennaPreviewPath = "/api/v1/ravenna/preview";
inline constexpr std::string_view kRavennaMonitorPath = "/api/v1/ravenna/monitor";

inline constexpr std::string_view kSettingsChanged =
    "Discovery settings changed; refresh before changing the interface";
inline constexpr std::string_view kPreviewWorkerStopped = "RTSP preview worker stopped";
inline constexpr std::string_view kValidationWorkerStopped = "RTSP validation worker stopped";
inline constexpr std::string_view kEngineUnavailable = "RAVENNA discovery state unavailable";

// The body of PUT "/api/v1/ravenna".
struct RavennaSettings {
  std::optional<std::string> interface;
  std::uint64_t expected_generation = 0;
};

// The body of POST "/api/v1/ravenna/preview".
struct RavennaSelection {
  std::string id;
  std::string version;
  std::optional<std::string> session_name;
};

// The body of POST "/api/v1/ravenna/monitor".
struct RavennaMonitor {
  std::string id;
  std::string version;
  std::string preview_token;
  std::uint64_t expected_revision = 0;
  std::string source_id;
  std::string label;
  std::uint32_t ssrc = 0;
};

// What the routes share: the engine, the configuration activation (monitoring state, access and
// the uptime clock), the runtime whose blocking workers run the fetches, and the fetch itself
// (empty: the RTSP client).
struct RavennaRoutes {
  SharedRavennaEngine engine;
  std::shared_ptr<const server::ConfigApplyContext> apply;
  server::ServerRuntime* runtime = nullptr;
  std::function<DescribeOutcome(const RavennaPreviewJob&)> describe;
};

// The four routes bound to their handlers, for the operator router.
std::vector<http::BoundHandler> ravenna_route_handlers(RavennaRoutes routes);

}  // namespace ravenna

template <>
struct common::RecordSchema<ravenna::RavennaSettings> {
  using S = ravenna::RavennaSettings;
  static constexpr std::string_view name = "RavennaSettings";
  static constexpr auto fields =
      std::make_tuple(common::field<&S::interface>("interface", common::Presence::Defaulted),
                      common::field<&S::expected_generation>("expected_generation"));
};

template <>
struct common::RecordSchema<ravenna::RavennaSelection> {
  using S = ravenna::RavennaSelection;
  static constexpr std::string_view name = "RavennaSelection";
  static constexpr auto fields =
      std::make_tuple(common::field<&S::id>("id"), common::field<&S::version>("version"),
                      common::field<&S::session_name>("session_name", common::Presence::Defaulted));
};

template <>
struct common::RecordSchema<ravenna::RavennaMonitor> {
  using S = ravenna::RavennaMonitor;
  static constexpr std::string_view name = "RavennaMonitor";
  static constexpr auto fields =
      std::make_tuple(common::field<&S::id>("id"), common::field<&S::version>("version"),
                      common::field<&S::preview_token>("preview_token"),
                      common::field<&S::expected_revision>("expected_revision"),
                      common::field<&S::source_id>("source_id"), common::field<&S::label>("label"),
                      common::field<&S::ssrc>("ssrc"));
};
