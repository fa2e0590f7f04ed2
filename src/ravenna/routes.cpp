// The RAVENNA routes. Each reads its body first (415, 413, 400 or 422 from the strict reader),
// then checks the administrator role and, on changes, the origin. Preview and monitor run as
// deferred answers: begin under the lock, the DESCRIBE on a blocking worker, finish under the
// lock; a request abandoned meanwhile leaves its fetch to end on its own and its lease to expire.
#include "ravenna/routes.hpp"

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "config/owner.hpp"
#include "config/save_error_http.hpp"
#include "config/sdp.hpp"
#include "http/security.hpp"
#include "ravenna/rtsp.hpp"
#include "server/config_apply.hpp"
#include "server/runtime.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ravenna {

namespace {

std::uint64_t ravenna_uptime(const RavennaRoutes& routes) {
  return routes.apply->uptime ? routes.apply->uptime() : common::uptime_raw_now_ns();
}

http::Response engine_unavailable() {
  return http::error_response(500, kEngineUnavailable);
}

std::optional<http::Response> ravenna_refusal(const RavennaRoutes& routes,
                                              const http::Headers& headers, bool changing) {
  if (auto role = http::authorize_bearer_role(headers, *routes.apply->access, true); !role)
    return std::move(role.error());
  if (changing) {
    if (auto origin = http::reject_cross_origin(headers); !origin) return std::move(origin.error());
  }
  return std::nullopt;
}

http::Response view_response(const RavennaEngine& engine, std::uint64_t now) {
  return http::json_response(200, common::dump_json_value(discovery_view(engine, now)));
}

// The fetch on a blocking worker; nothing when no worker ran it.
http::Task<std::optional<DescribeOutcome>> fetch(
    server::ServerRuntime* runtime,
    std::function<DescribeOutcome(const RavennaPreviewJob&)> describe, RavennaPreviewJob job) {
  if (runtime == nullptr) co_return std::nullopt;
  auto run = [describe = std::move(describe), job = std::move(job)]() -> DescribeOutcome {
    return describe ? describe(job) : rtsp::describe(job);
  };
  co_return co_await server::run_blocking(*runtime, std::move(run));
}

http::Task<http::Response> preview_task(RavennaRoutes routes, RavennaSelection selection) {
  std::expected<RavennaPreviewJob, std::string> job;
  {
    auto locked = routes.engine->lock();
    if (!locked) co_return engine_unavailable();
    job = begin_preview(**locked, selection.id, selection.version, selection.session_name,
                        ravenna_uptime(routes));
  }
  if (!job) co_return http::error_response(409, job.error());
  RavennaPreviewJob fetched = *job;
  std::optional<DescribeOutcome> outcome =
      co_await fetch(routes.runtime, routes.describe, std::move(fetched));
  if (!outcome) co_return http::error_response(409, kPreviewWorkerStopped);
  std::expected<nlohmann::ordered_json, std::string> document;
  {
    auto locked = routes.engine->lock();
    if (!locked) co_return engine_unavailable();
    document = finish_preview(**locked, *job, *outcome, ravenna_uptime(routes));
  }
  if (!document) co_return http::error_response(409, document.error());
  co_return http::json_response(200, document->dump());
}

http::Task<http::Response> monitor_task(RavennaRoutes routes, http::Headers headers,
                                        RavennaMonitor body, config::AppliedConfigRef applied) {
  std::expected<RavennaPreviewJob, std::string> job;
  {
    auto locked = routes.engine->lock();
    if (!locked) co_return engine_unavailable();
    job = begin_monitor_check(**locked, body.id, body.version, body.preview_token,
                              ravenna_uptime(routes));
  }
  if (!job) co_return http::error_response(409, job.error());
  RavennaPreviewJob fetched = *job;
  std::optional<DescribeOutcome> outcome =
      co_await fetch(routes.runtime, routes.describe, std::move(fetched));
  if (!outcome) co_return http::error_response(409, kValidationWorkerStopped);
  std::expected<MonitorSdp, std::string> checked;
  {
    auto locked = routes.engine->lock();
    if (!locked) co_return engine_unavailable();
    checked =
        finish_monitor_check(**locked, *job, *outcome, body.preview_token, ravenna_uptime(routes));
  }
  if (!checked) co_return http::error_response(409, checked.error());
  auto source = config::parse_source_sdp_default(body.source_id, body.label, checked->sdp,
                                                 body.ssrc, checked->interface);
  if (!source) co_return http::error_response(400, source.error());
  config::EditableConfig edited = applied->config;
  edited.sources.push_back(std::move(*source));
  server::ActivationRequest activation{
      routes.apply, std::move(headers),
      config::ConfigUpdate{body.expected_revision, std::move(edited)}};
  co_return co_await server::apply_and_reload(std::move(activation));
}

http::Response get_ravenna(const RavennaRoutes& routes, const http::Request& request) {
  if (auto refused = ravenna_refusal(routes, request.headers, false)) return std::move(*refused);
  auto locked = routes.engine->lock();
  if (!locked) return engine_unavailable();
  return view_response(**locked, ravenna_uptime(routes));
}

http::Response put_ravenna(const RavennaRoutes& routes, const http::Request& request) {
  auto settings = http::read_json_body<RavennaSettings>(request);
  if (!settings) return std::move(settings.error());
  if (auto refused = ravenna_refusal(routes, request.headers, true)) return std::move(*refused);
  auto locked = routes.engine->lock();
  if (!locked) return engine_unavailable();
  RavennaEngine& engine = **locked;
  if (settings->expected_generation != engine.generation)
    return http::error_response(409, kSettingsChanged);
  if (auto changed = set_interface(engine, settings->interface); !changed)
    return http::error_response(400, changed.error());
  return view_response(engine, ravenna_uptime(routes));
}

http::Reply post_preview(const RavennaRoutes& routes, http::Request& request) {
  auto selection = http::read_json_body<RavennaSelection>(request);
  if (!selection) return std::move(selection.error());
  if (auto refused = ravenna_refusal(routes, request.headers, true)) return std::move(*refused);
  return http::defer(preview_task(routes, std::move(*selection)));
}

http::Reply post_monitor(const RavennaRoutes& routes, http::Request& request) {
  auto body = http::read_json_body<RavennaMonitor>(request);
  if (!body) return std::move(body.error());
  if (auto refused = ravenna_refusal(routes, request.headers, true)) return std::move(*refused);
  config::AppliedConfigRef applied;
  {
    status::GuardedMonitorState& monitor = *routes.apply->monitor;
    std::lock_guard lock(monitor.mutex);
    if (monitor.state.config_owner)
      applied = config::current_applied_config(*monitor.state.config_owner);
  }
  if (!applied)
    return http::from_json_response(
        config::config_save_error_response({config::ConfigSaveError::Unavailable{}}));
  if (applied->revision != body->expected_revision)
    return http::from_json_response(
        config::config_save_error_response({config::ConfigSaveError::Conflict{applied->revision}}));
  return http::defer(
      monitor_task(routes, std::move(request.headers), std::move(*body), std::move(applied)));
}

}  // namespace

std::vector<http::BoundHandler> ravenna_route_handlers(RavennaRoutes routes) {
  auto shared = std::make_shared<const RavennaRoutes>(std::move(routes));
  std::vector<http::BoundHandler> handlers;
  handlers.push_back({http::Method::Get, std::string(kRavennaPath),
                      [shared](http::Request& r) { return http::Reply(get_ravenna(*shared, r)); }});
  handlers.push_back({http::Method::Put, std::string(kRavennaPath),
                      [shared](http::Request& r) { return http::Reply(put_ravenna(*shared, r)); }});
  handlers.push_back({http::Method::Post, std::string(kRavennaPreviewPath),
                      [shared](http::Request& r) { return post_preview(*shared, r); }});
  handlers.push_back({http::Method::Post, std::string(kRavennaMonitorPath),
                      [shared](http::Request& r) { return post_monitor(*shared, r); }});
  return handlers;
}

}  // namespace ravenna
