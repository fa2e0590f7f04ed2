// The sources routes of the operator API: GET "/api/v1/sources" (the source catalogue with the
// HTTP source registry's status overlaid on every HTTP audio source), POST
// "/api/v1/config/sdp/preview" (the declaration an SDP would give, nothing stored), GET
// "/api/v1/config/provenance" (the original SDP of one RTP source with its digest), and the two
// reserved HTTP source routes "schedule" and "reconnect", which answer 503 after their guards.
// The monitoring state's lock is held only while the applied snapshot is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "config/document.hpp"
#include "http/api.hpp"
#include "http/routes.hpp"
#include "http/security.hpp"
#include "http_source/registry.hpp"
#include "status/state.hpp"

namespace config {

inline constexpr std::string_view kCatalogueUnavailable = "source catalogue unavailable";
inline constexpr std::string_view kInvalidSourceId = "invalid source ID";
inline constexpr std::string_view kSourceNotFound = "source not found";
inline constexpr std::string_view kScheduleUnavailable =
    "HTTP scheduled recording feature unavailable";
inline constexpr std::string_view kReconnectUnavailable = "HTTP reconnect feature unavailable";

struct SourcesRoutes {
  status::SharedMonitorState monitor;
  std::shared_ptr<const http::OperatorAccess> access;
  http_source::HttpSourceRegistryHandle registry;
};

// The body of POST "/api/v1/config/sdp/preview": all five members required, no others.
struct SdpPreview {
  std::string source_id;
  std::string label;
  std::uint32_t ssrc = 0;
  std::string media_interface;
  std::string sdp;
};

// The query of GET "/api/v1/config/provenance": exactly "source_id".
struct ProvenanceQuery {
  std::string source_id;
};

// The sources document of an applied configuration: the catalogue without runtime snapshots,
// then, for each entry naming a configured HTTP audio source, the registry's status overlaid.
// The catalogue's refusal sentence when it cannot be built.
std::expected<nlohmann::json, std::string> sources_document(
    const EditableConfig& config, std::uint64_t revision,
    const http_source::HttpSourceRegistryHandle& registry);

// Overlays one HTTP source's status object on its catalogue entry.
void overlay_http_status(nlohmann::json& entry, nlohmann::json status);

http::Response get_sources(const SourcesRoutes& routes, const http::Headers& headers);
http::Response preview_sdp(const SourcesRoutes& routes, http::Request& request);
http::Response get_provenance(const SourcesRoutes& routes, http::Request& request);

std::vector<http::BoundHandler> sources_route_handlers(std::shared_ptr<const SourcesRoutes> routes);

}  // namespace config

template <>
struct common::RecordSchema<config::SdpPreview> {
  using P = config::SdpPreview;
  static constexpr std::string_view name = "SdpPreview";
  static constexpr auto fields = std::make_tuple(
      common::field<&P::source_id>("source_id"), common::field<&P::label>("label"),
      common::field<&P::ssrc>("ssrc"), common::field<&P::media_interface>("media_interface"),
      common::field<&P::sdp>("sdp"));
};

template <>
struct common::RecordSchema<config::ProvenanceQuery> {
  using Q = config::ProvenanceQuery;
  static constexpr std::string_view name = "ProvenanceQuery";
  static constexpr auto fields = std::make_tuple(common::field<&Q::source_id>("source_id"));
};
