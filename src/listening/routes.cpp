// The browser listen routes. Refusals are the fixed texts of the feed, the frame format and this
// module, with the status of the listen error table; none of them changes another browser's
// live lease.
#include "listening/routes.hpp"

#include <algorithm>
#include <mutex>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "fleet/diagnostics.hpp"
#include "programme/selection.hpp"
#include "status/pcm.hpp"

namespace listening {

namespace {

constexpr std::string_view kStartPath = "/api/v1/listen/start";
constexpr std::string_view kStartAliasPath = "/api/v1/listen";
constexpr std::string_view kFramesPath = "/api/v1/listen/{lease}/frames";
constexpr std::string_view kStopPath = "/api/v1/listen/stop";
constexpr std::string_view kStopped = R"({"ok":true})";

http::Response listen_refusal(const ListenError& error) {
  return http::error_response(listen_error_status(error.kind), error.message);
}

http::Response unavailable() {
  return listen_refusal(ListenError::of(ListenErrorKind::Unavailable));
}

std::optional<http::Response> guard(const ListenRoutes& routes, const http::Request& request,
                                    bool same_origin) {
  auto role = http::authorize_bearer_role(request.headers, *routes.access, false);
  if (!role) return std::move(role.error());
  if (same_origin) {
    auto origin = http::reject_cross_origin(request.headers);
    if (!origin) return std::move(origin.error());
  }
  return std::nullopt;
}

std::uint64_t read_now(const ListenRoutes& routes) {
  return routes.now ? routes.now() : common::uptime_raw_now_ns();
}

const config::SourceConfig* find_configured(const status::MonitorState& state,
                                            std::string_view source_id) {
  auto it = std::ranges::find_if(state.configured_sources, [&](const config::SourceConfig& s) {
    return s.source_id == source_id;
  });
  return it == state.configured_sources.end() ? nullptr : &*it;
}

// Whether the audio monitor still lets the source be listened to (its own lock comes second).
bool listenable(const status::MonitorState& state, std::string_view source_id, std::uint64_t now) {
  return state.audio_monitor && audio_monitor::is_listenable_source(
                                    *state.audio_monitor, state.configured_sources, source_id, now);
}

// The configured source a start may use, or the refusal.
std::expected<const config::SourceConfig*, http::Response> resolve_start_source(
    const status::MonitorState& state, std::string_view source_id, std::uint64_t now) {
  if (state.listen_source_check) {
    const config::SourceConfig* source = find_configured(state, source_id);
    if (source == nullptr)
      return std::unexpected(http::bad_request(std::string(status::kUnknownSource)));
    if (!listenable(state, source_id, now)) return std::unexpected(unavailable());
    if (!fleet::evaluate_local_definitions(state.model, source_id, now))
      return std::unexpected(unavailable());
    return source;
  }
  const status::PcmResolution resolution = status::resolve_source_pcm_state(state, source_id, now);
  switch (resolution.kind) {
    case status::PcmResolutionKind::UnknownSource:
      return std::unexpected(http::bad_request(std::string(status::kUnknownSource)));
    case status::PcmResolutionKind::Unavailable:
      return std::unexpected(unavailable());
    case status::PcmResolutionKind::Resolved:
      break;
  }
  if (!resolution.current) return std::unexpected(unavailable());
  return resolution.source;
}

void write_u64_list(common::JsonWriter& w, std::span<const std::uint64_t> values) {
  w.begin_array();
  for (std::uint64_t v : values) w.u64(v);
  w.end_array();
}

std::string grant_text(const ListenGrant& grant, const ListenStart& start) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  if (start.programme_id) {
    w.key("programme_id").string(*start.programme_id);
    w.key("programme_channels");
    write_u64_list(w, start.channels);
  }
  w.key("lease_id").string(grant.lease_id);
  w.key("generation").u64(grant.generation);
  w.key("source_id").string(grant.source_id);
  w.key("channels");
  write_u64_list(w, grant.channels);
  w.key("rate").u64(grant.rate);
  w.key("frame_samples").u64(grant.frame_samples);
  w.key("sample_format").string(sample_format_text(grant.sample_format));
  w.end_object();
  return out;
}

}  // namespace

http::Response start_listening(const ListenRoutes& routes, const http::Request& request) {
  auto body = http::read_json_body<ListenStart>(request);
  if (!body) return std::move(body.error());
  if (auto refusal = guard(routes, request, /*same_origin=*/true)) return std::move(*refusal);
  const std::string principal = http::authenticated_principal(request.headers, *routes.access);

  std::expected<ListenGrant, ListenError> grant;
  {
    std::lock_guard lock(routes.state->mutex);
    status::MonitorState& state = routes.state->state;
    const std::uint64_t now = read_now(routes);
    auto source = resolve_start_source(state, body->source_id, now);
    if (!source) return std::move(source.error());
    std::optional<std::string_view> programme_id;
    if (body->programme_id) programme_id = *body->programme_id;
    auto channels = programme::select_listen_channels(**source, programme_id, body->channels);
    if (!channels) return http::bad_request(std::move(channels.error()));
    grant = create_browser_lease(state.listen_feed, **source, *channels, body->client_id, principal,
                                 now, routes.lease_ids);
  }
  if (!grant) return listen_refusal(grant.error());
  return http::json_response(200, grant_text(*grant, *body));
}

http::Response poll_listen_frames(const ListenRoutes& routes, const http::Request& request) {
  const std::string lease_id(request.capture("lease"));
  auto query = http::read_query<ListenFramesQuery>(request);
  if (!query) return std::move(query.error());
  if (auto refusal = guard(routes, request, /*same_origin=*/false)) return std::move(*refusal);
  const std::string principal = http::authenticated_principal(request.headers, *routes.access);

  ListenFrameBatch batch;
  {
    std::lock_guard lock(routes.state->mutex);
    status::MonitorState& state = routes.state->state;
    const std::uint64_t now = read_now(routes);
    auto checked =
        check_browser_lease(state.listen_feed, lease_id, query->client_id, principal, now);
    if (!checked) return listen_refusal(checked.error());
    ListenLease* lease = *checked;
    if (state.listen_source_check && find_configured(state, lease->source_id) != nullptr) {
      if (!listenable(state, lease->source_id, now)) {
        release_if_source(state.listen_feed, lease->source_id);
        return listen_refusal(ListenError::of(ListenErrorKind::LeaseGone));
      }
      if (!fleet::evaluate_local_definitions(state.model, lease->source_id, now))
        invalidate_source(state.listen_feed, lease->source_id, now);
    }
    batch = poll_listen_lease(*lease, query->after, now);
  }
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  write_listen_frame_batch(w, batch);
  return http::json_response(200, std::move(text));
}

http::Response stop_listening(const ListenRoutes& routes, const http::Request& request) {
  auto body = http::read_json_body<ListenStop>(request);
  if (!body) return std::move(body.error());
  if (auto refusal = guard(routes, request, /*same_origin=*/true)) return std::move(*refusal);
  const std::string principal = http::authenticated_principal(request.headers, *routes.access);
  {
    std::lock_guard lock(routes.state->mutex);
    status::MonitorState& state = routes.state->state;
    auto stopped = stop_browser_lease(state.listen_feed, body->lease_id, body->client_id, principal,
                                      read_now(routes));
    if (!stopped) return listen_refusal(stopped.error());
  }
  return http::json_response(200, std::string(kStopped));
}

std::vector<http::BoundHandler> listen_route_handlers(ListenRoutes routes) {
  auto shared = std::make_shared<const ListenRoutes>(std::move(routes));
  auto start = [shared](http::Request& request) -> http::Reply {
    return start_listening(*shared, request);
  };
  std::vector<http::BoundHandler> handlers;
  handlers.push_back({http::Method::Post, std::string(kStartPath), start});
  handlers.push_back({http::Method::Post, std::string(kStartAliasPath), start});
  handlers.push_back({http::Method::Get, std::string(kFramesPath),
                      [shared](http::Request& request) -> http::Reply {
                        return poll_listen_frames(*shared, request);
                      }});
  handlers.push_back(
      {http::Method::Post, std::string(kStopPath), [shared](http::Request& request) -> http::Reply {
         return stop_listening(*shared, request);
       }});
  return handlers;
}

}  // namespace listening
