// The NMOS discovery routes. The settings body may carry the registry's bearer token: the
// request body and every parsed copy of it are wiped before they are released, and nothing of
// it is logged. Preview and monitor hold the discovery's one operation permit until they answer.
#include "nmos/routes.hpp"

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"
#include "config/owner.hpp"
#include "config/save_error_http.hpp"
#include "http/api_async.hpp"
#include "model/read.hpp"
#include "nmos/discovery.hpp"
#include "server/config_apply.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nmos {

namespace {

constexpr std::string_view kRouteStatus = "/api/v1/nmos";
constexpr std::string_view kRouteRefresh = "/api/v1/nmos/refresh";
constexpr std::string_view kRoutePreview = "/api/v1/nmos/preview";
constexpr std::string_view kRouteMonitor = "/api/v1/nmos/monitor";
constexpr std::string_view kInterfacesUnavailable = "cannot enumerate local media interfaces";
constexpr std::string_view kInterfaceUnknown = "select an available local media interface";
constexpr std::string_view kPreviewSourceId = "preview";
constexpr std::string_view kPreviewInterface = "lo";

using ::http::Request;
using ::http::Response;

void wipe_node(common::JsonNode& node) {
  common::wipe_secret(node.text);
  for (std::string& key : node.keys) common::wipe_secret(key);
  for (common::JsonNode& item : node.items) wipe_node(item);
}

// The settings body read strictly before any access check; the body and the parsed tree are
// wiped whatever the outcome.
std::expected<NmosSettings, Response> read_settings_body(Request& request) {
  struct WipeBody {
    std::string& body;
    ~WipeBody() { common::wipe_secret(body); }
  } wipe_body{request.body};
  if (!::http::is_json_content_type(request.headers))
    return std::unexpected(::http::not_json_refusal());
  auto node = common::parse_json_node(request.body);
  if (!node) return std::unexpected(::http::malformed_json_refusal(node.error()));
  auto settings = common::read_json_node<NmosSettings>(*node);
  wipe_node(*node);
  if (!settings)
    return std::unexpected(
        ::http::json_mismatch_refusal(common::json_text_error(request.body, settings.error())));
  return std::move(*settings);
}

std::optional<Response> admin_refusal(const DiscoveryRoutes& routes, const ::http::Headers& headers,
                                      bool changing) {
  if (auto role = ::http::authorize_bearer_role(headers, *routes.access, true); !role)
    return std::move(role.error());
  if (changing) {
    if (auto same = ::http::reject_cross_origin(headers); !same) return std::move(same.error());
  }
  return std::nullopt;
}

Response view_answer(NmosDiscoveryService& discovery) {
  return ::http::json_response(200, common::dump_json_value(state_document(discovery)));
}

::http::Task<Response> preview_task(DiscoveryRoutes routes, NmosSelection selection) {
  auto permit = routes.discovery->permit->try_acquire();
  if (!permit) co_return nmos_error_response(NmosError::of(NmosError::Kind::Busy));
  auto selected =
      lookup_selection(*routes.discovery, selection.generation, selection.id, selection.version);
  if (!selected) co_return nmos_error_response(selected.error());
  const NmosStream stream = selected->stream;
  auto manifest = co_await fetch_sender_manifest(routes.discovery, selection.generation,
                                                 std::move(*selected), kManifestLimit);
  if (!manifest) co_return nmos_error_response(manifest.error());
  const auto ssrc = declared_ssrc(manifest->sdp);
  auto verdict = model::nmos_sender_source(stream, manifest->sdp, kPreviewSourceId, stream.label,
                                           ssrc.value_or(0), kPreviewInterface);
  auto entry = record_preview(*routes.discovery, selection.generation, selection.id,
                              selection.version, *manifest);
  if (!entry) co_return nmos_error_response(entry.error());
  nlohmann::ordered_json answer;
  answer["generation"] = selection.generation;
  answer["id"] = selection.id;
  answer["version"] = selection.version;
  answer["preview_token"] = entry->token;
  answer["sdp"] = manifest->sdp;
  answer["sha256"] = entry->sdp_digest;
  answer["etag"] =
      manifest->etag ? nlohmann::ordered_json(*manifest->etag) : nlohmann::ordered_json(nullptr);
  answer["compatible"] = verdict.has_value();
  answer["reason"] = verdict ? nlohmann::ordered_json(nullptr)
                             : nlohmann::ordered_json("unsupported sender: " + verdict.error());
  answer["declared_ssrc"] = ssrc ? nlohmann::ordered_json(*ssrc) : nlohmann::ordered_json(nullptr);
  answer["expires_in_seconds"] = kPreviewLifetime.count();
  co_return ::http::json_response(200, answer.dump());
}

// What the monitor route copies out of the preview table; the reviewed SDP is wiped.
struct Reviewed {
  common::SecretString sdp;
  std::string digest;
  std::optional<std::string> etag;
};

std::optional<Reviewed> reviewed_preview(NmosDiscoveryService& discovery, const NmosMonitor& m) {
  std::lock_guard lock(discovery.mutex);
  const auto found = discovery.state.previews.find(m.id);
  if (found == discovery.state.previews.end()) return std::nullopt;
  const PreviewEntry& entry = found->second;
  if (entry.token != m.preview_token || entry.version != m.version ||
      discovery.now() - entry.created > kPreviewLifetime)
    return std::nullopt;
  std::string sdp = entry.sdp;
  return Reviewed{common::SecretString(std::move(sdp)), entry.sdp_digest, entry.etag};
}

::http::Task<Response> monitor_task(DiscoveryRoutes routes, ::http::Headers headers,
                                    NmosMonitor m) {
  auto listed = routes.interfaces ? routes.interfaces() : common::list_network_interfaces();
  if (!listed) co_return ::http::error_response(503, kInterfacesUnavailable);
  if (std::ranges::none_of(*listed, [&](const auto& i) { return i.name == m.media_interface; }))
    co_return ::http::error_response(400, kInterfaceUnknown);

  config::AppliedConfigRef applied;
  {
    std::lock_guard lock(routes.apply->monitor->mutex);
    if (routes.apply->monitor->state.config_owner)
      applied = config::current_applied_config(*routes.apply->monitor->state.config_owner);
  }
  if (!applied)
    co_return ::http::from_json_response(
        config::config_save_error_response({config::ConfigSaveError::Unavailable{}}));
  if (applied->revision != m.expected_revision)
    co_return ::http::from_json_response(
        config::config_save_error_response({config::ConfigSaveError::Conflict{applied->revision}}));

  auto permit = routes.discovery->permit->try_acquire();
  if (!permit) co_return nmos_error_response(NmosError::of(NmosError::Kind::Busy));
  auto selected = lookup_selection(*routes.discovery, m.generation, m.id, m.version);
  if (!selected) co_return nmos_error_response(selected.error());
  if (!is_digest_text(m.preview_token))
    co_return nmos_error_response(NmosError::of(NmosError::Kind::PreviewMissing));
  std::optional<Reviewed> reviewed = reviewed_preview(*routes.discovery, m);
  if (!reviewed) co_return nmos_error_response(NmosError::of(NmosError::Kind::PreviewMissing));

  const NmosStream stream = selected->stream;
  auto manifest = co_await fetch_sender_manifest(routes.discovery, m.generation,
                                                 std::move(*selected), kManifestLimit);
  if (!manifest) co_return nmos_error_response(manifest.error());
  if (common::sha256_hex(manifest->sdp) != reviewed->digest || manifest->etag != reviewed->etag) {
    std::lock_guard lock(routes.discovery->mutex);
    routes.discovery->state.previews.erase(m.id);
    co_return nmos_error_response(NmosError::of(NmosError::Kind::SelectionChanged));
  }

  std::expected<config::SourceConfig, std::string> source;
  {
    std::lock_guard lock(routes.discovery->mutex);
    const NmosDiscoveryService& d = *routes.discovery;
    const auto now = d.now();
    if (auto again = current_sender(d.state, now, m.generation, m.id, m.version); !again)
      co_return nmos_error_response(again.error());
    const auto found = d.state.previews.find(m.id);
    if (found == d.state.previews.end() || found->second.token != m.preview_token ||
        now - found->second.created > kPreviewLifetime)
      co_return nmos_error_response(NmosError::of(NmosError::Kind::PreviewMissing));
    source = model::nmos_sender_source(stream, reviewed->sdp.view(), m.source_id, m.label, m.ssrc,
                                       m.media_interface);
  }
  if (!source) co_return nmos_error_response(NmosError::unsupported(source.error()));

  config::EditableConfig next = config::clone_editable_config(applied->config);
  next.sources.push_back(std::move(*source));
  config::ConfigUpdate update{m.expected_revision, std::move(next)};
  server::ActivationRequest activation{routes.apply, std::move(headers), std::move(update)};
  co_return co_await server::apply_and_reload(std::move(activation));
}

}  // namespace

Response nmos_error_response(const NmosError& error) {
  using K = NmosError::Kind;
  unsigned status = 400;
  switch (error.kind) {
    case K::Invalid:
    case K::ManifestOriginNotAllowed:
    case K::UnsupportedSender:
      status = 400;
      break;
    case K::EndpointStatus:
    case K::Unreachable:
    case K::TimeLimit:
    case K::ResponseTooLarge:
      status = 502;
      break;
    case K::Busy:
      status = 429;
      break;
    case K::Disabled:
    case K::SelectionChanged:
    case K::Stale:
    case K::PreviewMissing:
      status = 409;
      break;
  }
  return ::http::error_response(status, format_nmos_error(error));
}

std::vector<::http::BoundHandler> discovery_route_handlers(DiscoveryRoutes routes) {
  auto shared = std::make_shared<const DiscoveryRoutes>(std::move(routes));
  std::vector<::http::BoundHandler> handlers;
  handlers.push_back({::http::Method::Get, std::string(kRouteStatus), [shared](Request& r) {
                        if (auto refused = admin_refusal(*shared, r.headers, false))
                          return ::http::Reply(std::move(*refused));
                        return ::http::Reply(view_answer(*shared->discovery));
                      }});
  handlers.push_back({::http::Method::Put, std::string(kRouteStatus), [shared](Request& r) {
                        auto settings = read_settings_body(r);
                        if (!settings) return ::http::Reply(std::move(settings.error()));
                        if (auto refused = admin_refusal(*shared, r.headers, true))
                          return ::http::Reply(std::move(*refused));
                        auto applied = apply_settings(*shared->discovery, *settings);
                        if (!applied) return ::http::Reply(nmos_error_response(applied.error()));
                        return ::http::Reply(view_answer(*shared->discovery));
                      }});
  handlers.push_back({::http::Method::Post, std::string(kRouteRefresh), [shared](Request& r) {
                        if (auto refused = admin_refusal(*shared, r.headers, true))
                          return ::http::Reply(std::move(*refused));
                        if (auto started = start_refresh(shared->discovery); !started)
                          return ::http::Reply(nmos_error_response(started.error()));
                        return ::http::Reply(::http::json_response(202, R"({"accepted":true})"));
                      }});
  handlers.push_back({::http::Method::Post, std::string(kRoutePreview), [shared](Request& r) {
                        auto selection = ::http::read_json_body<NmosSelection>(r);
                        if (!selection) return ::http::Reply(std::move(selection.error()));
                        if (auto refused = admin_refusal(*shared, r.headers, true))
                          return ::http::Reply(std::move(*refused));
                        return ::http::defer(preview_task(*shared, std::move(*selection)));
                      }});
  handlers.push_back({::http::Method::Post, std::string(kRouteMonitor), [shared](Request& r) {
                        auto monitor = ::http::read_json_body<NmosMonitor>(r);
                        if (!monitor) return ::http::Reply(std::move(monitor.error()));
                        if (auto refused = admin_refusal(*shared, r.headers, true))
                          return ::http::Reply(std::move(*refused));
                        return ::http::defer(
                            monitor_task(*shared, std::move(r.headers), std::move(*monitor)));
                      }});
  return handlers;
}

}  // namespace nmos
