// The SAP operator routes: GET and PUT "/api/v1/sap" (the listener's view and settings), GET
// "/api/v1/sap/sdp" (one announcement's SDP) and POST "/api/v1/sap/monitor" (adopt an announcement
// as a new source through the configuration activation). Bodies and queries are read before any
// access check. The SAP state's lock is held for one configure, view, lookup or candidate check,
// never while the SDP is parsed or the configuration saved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "config/source.hpp"
#include "http/api.hpp"
#include "http/routes.hpp"
#include "sap/listener.hpp"

namespace server {
struct ConfigApplyContext;
}

namespace sap {

inline constexpr std::string_view kSapPath = "/api/v1/sap";
inline constexpr std::string_view kSapSdpPath = "/api/v1/sap/sdp";
inline constexpr std::string_view kSapMonitorPath = "/api/v1/sap/monitor";

inline constexpr std::string_view kInvalidSelection = "invalid SAP selection";
inline constexpr std::string_view kSettingsChanged =
    "discovery settings changed; refresh before changing the interface";
inline constexpr std::string_view kSapStateUnavailable = "SAP discovery state unavailable";

// The body of PUT "/api/v1/sap".
struct SapSettings {
  std::uint64_t expected_generation = 0;
  std::optional<std::string> interface;
  std::optional<std::vector<config::Ipv4Address>> groups;
};

// The query of GET "/api/v1/sap/sdp".
struct SapSelection {
  std::string id;
  std::string version;
};

// The body of POST "/api/v1/sap/monitor".
struct SapMonitor {
  std::string id;
  std::string version;
  std::uint64_t expected_revision = 0;
  std::string source_id;
  std::string label;
  std::uint32_t ssrc = 0;
};

// What the routes share: the SAP state and the configuration activation (monitoring state,
// access, permit, and the uptime clock the routes read too).
struct SapRoutes {
  SharedSapState sap;
  std::shared_ptr<const server::ConfigApplyContext> apply;
};

// Exactly 64 characters of 0-9 and a-f.
bool is_selection_digest(std::string_view text);

http::Response get_sap(const SapRoutes& routes, const http::Request& request);
http::Response put_sap(const SapRoutes& routes, const http::Request& request);
http::Response get_sap_sdp(const SapRoutes& routes, const http::Request& request);
http::Reply post_sap_monitor(const SapRoutes& routes, http::Request& request);

// The four routes bound to their handlers, for the operator router.
std::vector<http::BoundHandler> sap_route_handlers(SapRoutes routes);

}  // namespace sap

template <>
struct common::RecordSchema<sap::SapSettings> {
  using S = sap::SapSettings;
  static constexpr std::string_view name = "SapSettings";
  static constexpr auto fields =
      std::make_tuple(common::field<&S::expected_generation>("expected_generation"),
                      common::field<&S::interface>("interface", common::Presence::Defaulted),
                      common::field<&S::groups>("groups", common::Presence::Defaulted));
};

template <>
struct common::RecordSchema<sap::SapSelection> {
  using S = sap::SapSelection;
  static constexpr std::string_view name = "SapSelection";
  static constexpr bool tolerant = true;
  static constexpr auto fields =
      std::make_tuple(common::field<&S::id>("id"), common::field<&S::version>("version"));
};

template <>
struct common::RecordSchema<sap::SapMonitor> {
  using S = sap::SapMonitor;
  static constexpr std::string_view name = "SapMonitor";
  static constexpr auto fields =
      std::make_tuple(common::field<&S::id>("id"), common::field<&S::version>("version"),
                      common::field<&S::expected_revision>("expected_revision"),
                      common::field<&S::source_id>("source_id"), common::field<&S::label>("label"),
                      common::field<&S::ssrc>("ssrc"));
};
