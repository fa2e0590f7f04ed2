// The sources routes. Answers are value trees, so their members leave in ascending byte order.
// Every handler checks access itself, in the order its route fixes: the preview reads its body
// first and the provenance its query first, so a malformed request is refused even without a
// token.
#include "config/sources_api.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "config/owner.hpp"
#include "config/save_error_http.hpp"
#include "config/sdp.hpp"
#include "config/source_action.hpp"
#include "source_catalogue/entries.hpp"

namespace config {

namespace {

constexpr std::string_view kSourcesPath = "/api/v1/sources";
constexpr std::string_view kPreviewPath = "/api/v1/config/sdp/preview";
constexpr std::string_view kProvenancePath = "/api/v1/config/provenance";
constexpr std::string_view kSchedulePath = "/api/v1/sources/{id}/schedule";
constexpr std::string_view kReconnectPath = "/api/v1/sources/{id}/reconnect";

constexpr std::uint64_t kProvenanceProtocol = 1;
constexpr std::size_t kMaxSourceIdBytes = 64;

constexpr std::string_view kReceivingHeaders = "receiving_headers";
constexpr std::string_view kReceivingAudio = "receiving_audio";
constexpr std::string_view kStarting = "starting";
constexpr std::string_view kUnknownState = "unknown";
constexpr std::string_view kActivationScope =
    "request_eligibility_not_permission_or_host_qualification";
constexpr std::string_view kAdmission = "original_source_operation_authority";
constexpr std::string_view kMonitorOperationUnavailable = "monitor_operation_unavailable";
constexpr std::string_view kSourceNotRunning = "source_not_running";
constexpr std::string_view kFeatureDisabled = "feature_disabled";
constexpr std::string_view kRecordingScope = "declared_recording_intent_not_active_producer";
constexpr std::string_view kWindowsScope = "one_shot_storage_intent_no_automatic_fetch";
constexpr std::string_view kRecurrenceScope =
    "running_source_storage_recurrence_no_fetch_arm_or_restart";

AppliedConfigRef applied_snapshot(const SourcesRoutes& routes) {
  std::lock_guard lock(routes.monitor->mutex);
  if (!routes.monitor->state.config_owner) return nullptr;
  return current_applied_config(*routes.monitor->state.config_owner);
}

bool is_source_id_text(std::string_view id) {
  if (id.empty() || id.size() > kMaxSourceIdBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nlohmann::json(nullptr) : *it;
}

nlohmann::json disabled_capability(std::string_view scope) {
  nlohmann::json c = nlohmann::json::object();
  c["supported"] = false;
  c["available"] = false;
  c["unavailable_reason"] = kFeatureDisabled;
  c["scope"] = scope;
  return c;
}

// Admin, then the same-origin rule, then the route's fixed 503.
http::Response reserved_http_route(const SourcesRoutes& routes, const http::Headers& headers,
                                   std::string_view message) {
  if (auto role = http::authorize_bearer_role(headers, *routes.access, true); !role)
    return std::move(role.error());
  if (auto origin = http::reject_cross_origin(headers); !origin) return std::move(origin.error());
  return http::error_response(503, message);
}

}  // namespace

void overlay_http_status(nlohmann::json& entry, nlohmann::json status) {
  status["activation_available"] = false;
  status["inventory_state"] = "unsupported";
  status["activation_scope"] = kActivationScope;
  status["admission"] = kAdmission;
  entry["observation"] = status;

  const nlohmann::json state = member_or_null(status, "state");
  std::string state_text(kUnknownState);
  if (state.is_string()) {
    state_text = state.get<std::string>();
    if (state_text == kReceivingHeaders) state_text = kStarting;
  }
  nlohmann::json runtime = nlohmann::json::object();
  runtime["state"] = state_text;
  runtime["source_revision"] = member_or_null(status, "source_revision");
  runtime["runtime_generation"] = member_or_null(status, "runtime_generation");
  runtime["fetch_epoch"] = member_or_null(status, "fetch_epoch");
  runtime["unavailable_reason"] = kFeatureDisabled;
  entry["runtime"] = std::move(runtime);

  // The raw state decides, before "receiving_headers" is shown as "starting".
  const bool enabled = member_or_null(status, "analysis_enabled") == nlohmann::json(true);
  const bool receiving = state.is_string() && state.get<std::string>() == kReceivingAudio;
  const bool available = enabled && receiving;
  nlohmann::json& capabilities = entry["capabilities"];
  nlohmann::json analysis = nlohmann::json::object();
  analysis["supported"] = false;
  analysis["available"] = available;
  analysis["unavailable_reason"] = available ? nlohmann::json(nullptr)
                                   : enabled ? nlohmann::json(kSourceNotRunning)
                                             : nlohmann::json(kMonitorOperationUnavailable);
  capabilities["analysis"] = std::move(analysis);
  capabilities["recording"] = disabled_capability(kRecordingScope);
  capabilities["windows"] = disabled_capability(kWindowsScope);
  capabilities["recurrence"] = disabled_capability(kRecurrenceScope);
  capabilities["export"] = {
      {"supported", true}, {"available", true}, {"unavailable_reason", nullptr}};
}

std::expected<nlohmann::json, std::string> sources_document(
    const EditableConfig& config, std::uint64_t revision,
    const http_source::HttpSourceRegistryHandle& registry) {
  auto catalogue = source_catalogue::build_catalogue(config, revision, {});
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  nlohmann::json document = source_catalogue::catalogue_value(*catalogue);
  // Linear in the entries times the HTTP sources, at most 512 of them.
  for (nlohmann::json& entry : document["sources"]) {
    const nlohmann::json& id = entry["source_id"];
    const std::string source_id = id.is_string() ? id.get<std::string>() : std::string();
    const bool http = std::ranges::any_of(config.http_audio_sources,
                                          [&](const auto& s) { return s.source_id == source_id; });
    if (!http) continue;
    overlay_http_status(entry, http_source::runtime_status(registry, source_id, revision));
  }
  return document;
}

http::Response get_sources(const SourcesRoutes& routes, const http::Headers& headers) {
  if (auto role = http::authorize_bearer_role(headers, *routes.access, false); !role)
    return std::move(role.error());
  AppliedConfigRef applied = applied_snapshot(routes);
  if (!applied) return http::error_response(503, kConfigurationUnavailable);
  auto document = sources_document(applied->config, applied->revision, routes.registry);
  if (!document) return http::error_response(503, kCatalogueUnavailable);
  return http::json_response(200, common::dump_json_value(*document));
}

http::Response preview_sdp(const SourcesRoutes& routes, http::Request& request) {
  auto body = http::read_json_body<SdpPreview>(request);
  if (!body) return std::move(body.error());
  if (auto role = http::authorize_bearer_role(request.headers, *routes.access, true); !role)
    return std::move(role.error());
  if (auto origin = http::reject_cross_origin(request.headers); !origin)
    return std::move(origin.error());
  auto source = parse_source_sdp_default(body->source_id, body->label, body->sdp, body->ssrc,
                                         body->media_interface);
  if (!source) return http::error_response(400, source.error());
  nlohmann::json answer = nlohmann::json::object();
  answer["source"] = write_source_declaration(*source);
  return http::json_response(200, common::dump_json_value(answer));
}

http::Response get_provenance(const SourcesRoutes& routes, http::Request& request) {
  auto query = http::read_query<ProvenanceQuery>(request);
  if (!query) return std::move(query.error());
  if (auto role = http::authorize_bearer_role(request.headers, *routes.access, true); !role)
    return std::move(role.error());
  if (!is_source_id_text(query->source_id)) return http::error_response(400, kInvalidSourceId);
  AppliedConfigRef applied = applied_snapshot(routes);
  if (!applied)
    return http::from_json_response(
        config_save_error_response(ConfigSaveError{ConfigSaveError::Unavailable{}}));
  // Only RTP sources carry an original SDP; HTTP audio sources are not searched.
  const auto& sources = applied->config.sources;
  auto it =
      std::ranges::find_if(sources, [&](const auto& s) { return s.source_id == query->source_id; });
  if (it == sources.end()) return http::error_response(404, kSourceNotFound);
  nlohmann::json answer = nlohmann::json::object();
  answer["protocol"] = kProvenanceProtocol;
  answer["source_id"] = it->source_id;
  answer["revision"] = applied->revision;
  if (it->original_sdp) {
    answer["original_sdp"] = *it->original_sdp;
    answer["sha256"] = common::sha256_hex(std::string_view(*it->original_sdp));
  } else {
    answer["original_sdp"] = nullptr;
    answer["sha256"] = nullptr;
  }
  return http::json_response(200, common::dump_json_value(answer));
}

std::vector<http::BoundHandler> sources_route_handlers(
    std::shared_ptr<const SourcesRoutes> routes) {
  std::vector<http::BoundHandler> handlers;
  handlers.push_back({http::Method::Get, std::string(kSourcesPath), [routes](http::Request& r) {
                        return http::Reply(get_sources(*routes, r.headers));
                      }});
  handlers.push_back({http::Method::Post, std::string(kPreviewPath),
                      [routes](http::Request& r) { return http::Reply(preview_sdp(*routes, r)); }});
  handlers.push_back({http::Method::Get, std::string(kProvenancePath), [routes](http::Request& r) {
                        return http::Reply(get_provenance(*routes, r));
                      }});
  handlers.push_back({http::Method::Post, std::string(kSchedulePath), [routes](http::Request& r) {
                        return http::Reply(
                            reserved_http_route(*routes, r.headers, kScheduleUnavailable));
                      }});
  handlers.push_back({http::Method::Post, std::string(kReconnectPath), [routes](http::Request& r) {
                        return http::Reply(
                            reserved_http_route(*routes, r.headers, kReconnectUnavailable));
                      }});
  return handlers;
}

}  // namespace config
