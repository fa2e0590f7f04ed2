// The five NMOS discovery routes of the full server's operator API: GET and PUT "/api/v1/nmos",
// POST "/api/v1/nmos/refresh", "/api/v1/nmos/preview" and "/api/v1/nmos/monitor". Each reads its
// body before any access check, then requires the administrator and (changing routes) the same
// origin; every NmosError becomes one status and {"error": text}. Monitor adopts the sender
// through the configuration activation. Handlers run on the server's io_context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/net.hpp"
#include "common/record.hpp"
#include "http/api.hpp"
#include "http/routes.hpp"
#include "http/security.hpp"
#include "nmos/error.hpp"

namespace server {
struct ConfigApplyContext;
}

namespace nmos {

struct NmosDiscoveryService;

// The body of POST "/api/v1/nmos/preview".
struct NmosSelection {
  std::uint64_t generation = 0;
  std::string id;
  std::string version;
};

// The body of POST "/api/v1/nmos/monitor".
struct NmosMonitor {
  std::uint64_t generation = 0;
  std::string id;
  std::string version;
  std::string preview_token;
  std::uint64_t expected_revision = 0;
  std::string source_id;
  std::string label;
  std::uint32_t ssrc = 0;
  std::string media_interface;
};

struct DiscoveryRoutes {
  std::shared_ptr<NmosDiscoveryService> discovery;
  std::shared_ptr<const ::http::OperatorAccess> access;
  // The configuration activation the monitor route hands its new configuration to.
  std::shared_ptr<const server::ConfigApplyContext> apply;
  // The host's media interfaces; empty: common::list_network_interfaces.
  std::function<common::IoResult<std::vector<common::NetworkInterface>>()> interfaces;
};

// 400 Invalid, OriginNotAllowed and UnsupportedSender; 502 for the endpoint's failures; 429
// Busy; 409 Disabled, SelectionChanged, Stale, PreviewMissing.
::http::Response nmos_error_response(const NmosError& error);

std::vector<::http::BoundHandler> discovery_route_handlers(DiscoveryRoutes routes);

}  // namespace nmos

template <>
struct common::RecordSchema<nmos::NmosSelection> {
  using S = nmos::NmosSelection;
  static constexpr std::string_view name = "NmosSelection";
  static constexpr auto fields =
      std::make_tuple(common::field<&S::generation>("generation"), common::field<&S::id>("id"),
                      common::field<&S::version>("version"));
};

template <>
struct common::RecordSchema<nmos::NmosMonitor> {
  using S = nmos::NmosMonitor;
  static constexpr std::string_view name = "NmosMonitor";
  static constexpr auto fields = std::make_tuple(
      common::field<&S::generation>("generation"), common::field<&S::id>("id"),
      common::field<&S::version>("version"), common::field<&S::preview_token>("preview_token"),
      common::field<&S::expected_revision>("expected_revision"),
      common::field<&S::source_id>("source_id"), common::field<&S::label>("label"),
      common::field<&S::ssrc>("ssrc"), common::field<&S::media_interface>("media_interface"));
};
