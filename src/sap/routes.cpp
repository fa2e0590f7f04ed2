// The SAP routes. Each reads its body or query first (415, 400 or 422 from the strict readers),
// then runs its guards, then takes the SAP state's lock for one step. The monitor route hands the
// edited configuration to the configuration activation, whose answer is its answer.
#include "sap/routes.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "config/owner.hpp"
#include "config/save_error_http.hpp"
#include "config/sdp.hpp"
#include "http/security.hpp"
#include "server/config_apply.hpp"

namespace sap {

namespace {

std::uint64_t uptime_now(const SapRoutes& routes) {
  return routes.apply->uptime ? routes.apply->uptime() : common::uptime_raw_now_ns();
}

http::Response sap_unavailable() {
  return http::error_response(500, kSapStateUnavailable);
}

http::Response view_answer(const SapState& state, std::uint64_t now) {
  return http::json_response(200, common::dump_json_value(build_view(state, now)));
}

const http::OperatorAccess& access_of(const SapRoutes& routes) {
  return *routes.apply->access;
}

}  // namespace

bool is_selection_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

http::Response get_sap(const SapRoutes& routes, const http::Request& request) {
  if (auto role = http::authorize_bearer_role(request.headers, access_of(routes), true); !role)
    return std::move(role.error());
  auto locked = routes.sap->lock();
  if (!locked) return sap_unavailable();
  return view_answer(**locked, uptime_now(routes));
}

http::Response put_sap(const SapRoutes& routes, const http::Request& request) {
  auto settings = http::read_json_body<SapSettings>(request);
  if (!settings) return std::move(settings.error());
  if (auto role = http::authorize_bearer_role(request.headers, access_of(routes), true); !role)
    return std::move(role.error());
  if (auto origin = http::reject_cross_origin(request.headers); !origin)
    return std::move(origin.error());
  auto locked = routes.sap->lock();
  if (!locked) return sap_unavailable();
  SapState& state = **locked;
  if (settings->expected_generation != state.generation)
    return http::error_response(409, kSettingsChanged);
  if (auto configured = configure_listener(state, settings->interface, settings->groups);
      !configured)
    return http::error_response(400, configured.error());
  return view_answer(state, uptime_now(routes));
}

http::Response get_sap_sdp(const SapRoutes& routes, const http::Request& request) {
  auto selection = http::read_query<SapSelection>(request);
  if (!selection) return std::move(selection.error());
  if (auto role = http::authorize_bearer_role(request.headers, access_of(routes), true); !role)
    return std::move(role.error());
  if (!is_selection_digest(selection->id) || !is_selection_digest(selection->version))
    return http::error_response(400, kInvalidSelection);
  std::expected<std::string, std::string_view> sdp;
  {
    auto locked = routes.sap->lock();
    if (!locked) return sap_unavailable();
    sdp = announcement_sdp(**locked, selection->id, selection->version);
  }
  if (!sdp) return http::error_response(409, sdp.error());
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["id"] = selection->id;
  document["version"] = selection->version;
  document["sdp"] = std::move(*sdp);
  return http::json_response(200, document.dump());
}

http::Reply post_sap_monitor(const SapRoutes& routes, http::Request& request) {
  auto body = http::read_json_body<SapMonitor>(request);
  if (!body) return std::move(body.error());
  if (auto role = http::authorize_bearer_role(request.headers, access_of(routes), true); !role)
    return std::move(role.error());
  if (auto origin = http::reject_cross_origin(request.headers); !origin)
    return std::move(origin.error());
  if (!is_selection_digest(body->id) || !is_selection_digest(body->version))
    return http::error_response(400, kInvalidSelection);
  std::expected<MonitorCandidate, std::string_view> candidate;
  {
    auto locked = routes.sap->lock();
    if (!locked) return sap_unavailable();
    candidate = monitor_candidate(**locked, body->id, body->version, uptime_now(routes));
  }
  if (!candidate) return http::error_response(409, candidate.error());

  auto source = config::parse_source_sdp_default(body->source_id, body->label, candidate->sdp,
                                                 body->ssrc, candidate->interface);
  if (!source) return http::error_response(400, source.error());

  config::EditableConfig edited;
  {
    status::GuardedMonitorState& monitor = *routes.apply->monitor;
    std::lock_guard lock(monitor.mutex);
    config::AppliedConfigRef applied =
        monitor.state.config_owner ? config::current_applied_config(*monitor.state.config_owner)
                                   : nullptr;
    if (!applied)
      return http::from_json_response(
          config::config_save_error_response({config::ConfigSaveError::Unavailable{}}));
    edited = applied->config;
  }
  edited.sources.push_back(std::move(*source));
  server::ActivationRequest activation{
      routes.apply, std::move(request.headers),
      config::ConfigUpdate{body->expected_revision, std::move(edited)}};
  return http::defer(server::apply_and_reload(std::move(activation)));
}

std::vector<http::BoundHandler> sap_route_handlers(SapRoutes routes) {
  auto shared = std::make_shared<const SapRoutes>(std::move(routes));
  std::vector<http::BoundHandler> handlers;
  handlers.push_back({http::Method::Get, std::string(kSapPath),
                      [shared](http::Request& r) { return http::Reply(get_sap(*shared, r)); }});
  handlers.push_back({http::Method::Put, std::string(kSapPath),
                      [shared](http::Request& r) { return http::Reply(put_sap(*shared, r)); }});
  handlers.push_back({http::Method::Get, std::string(kSapSdpPath),
                      [shared](http::Request& r) { return http::Reply(get_sap_sdp(*shared, r)); }});
  handlers.push_back({http::Method::Post, std::string(kSapMonitorPath),
                      [shared](http::Request& r) { return post_sap_monitor(*shared, r); }});
  return handlers;
}

}  // namespace sap
