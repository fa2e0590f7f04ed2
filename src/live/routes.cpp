// The live state routes. A GET that finds a fresh document answers at once with the shared
// frame and allocates nothing but its response head; only a GET that must wait becomes a
// coroutine, which watches the hub's sequence before it looks again, so no publication after its
// demand stamp can be missed.
#include "live/routes.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/api_async.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the sized operator delete of the frame
// base and warns about a mismatch that is not there (both are Asio's own frame functions).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace live {

namespace {

constexpr std::string_view kStatePath = "/api/v1/state";
constexpr std::string_view kLivePath = "/api/v1/live";
constexpr std::string_view kNoStore = "no-store";
constexpr std::string_view kNoBuffering = "no";
constexpr std::string_view kAccelBuffering = "x-accel-buffering";

namespace asio = boost::asio;

// The fresh published frame, or why there is none: an answer now (503), or nothing yet.
struct StateLook {
  std::optional<http::Response> answer;
  bool wait = false;
};

http::Response state_answer(const http::SharedBody& frame, Instant sampled_at,
                            Instant received_at) {
  http::Response r = http::json_response(200, frame);
  r.headers.add("cache-control", std::string(kNoStore));
  r.headers.add(std::string(kSampledOffsetHeader),
                std::to_string(sample_offset_ms(sampled_at, received_at)));
  return r;
}

StateLook look(const Hub& hub, Instant received_at, Instant now) {
  const PublishedState published = hub.published();
  if (published.closed) return {live_refusal(LiveRefusal::Unavailable), false};
  if (published.sampled_at && now - *published.sampled_at < kFreshFor) {
    if (!published.frame) return {live_refusal(LiveRefusal::Unavailable), false};
    return {state_answer(published.frame, *published.sampled_at, received_at), false};
  }
  return {std::nullopt, true};
}

http::Task<http::Response> wait_for_state(std::shared_ptr<Hub> hub, Instant received_at) {
  using namespace asio::experimental::awaitable_operators;
  http::SharedStatusSignal watch = hub->sequence_watch().watch();
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(kStateWait);
  while (true) {
    StateLook seen = look(*hub, received_at, hub->now());
    if (!seen.wait) co_return std::move(*seen.answer);
    auto woken =
        co_await (http::changed(watch) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woken.index() == 1) co_return live_refusal(LiveRefusal::Unavailable);
  }
}

http::Task<void> run_stream(std::shared_ptr<LiveSubscription> subscription,
                            std::shared_ptr<Hub> hub, http::StreamWriter& out) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer keepalive(co_await asio::this_coro::executor);
  while (true) {
    LiveSubscription::Piece piece = subscription->next(hub->now());
    switch (piece.kind) {
      case LiveSubscription::PieceKind::Frame:
      case LiveSubscription::PieceKind::Keepalive:
        if (!co_await out.write(piece.bytes)) co_return;
        continue;
      case LiveSubscription::PieceKind::Resync:
        co_await out.write(piece.bytes);
        co_return;
      case LiveSubscription::PieceKind::End:
        co_return;
      case LiveSubscription::PieceKind::Wait:
        break;
    }
    keepalive.expires_at(subscription->next_keepalive());
    co_await (http::changed(subscription->wake()) ||
              keepalive.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace

http::Response live_refusal(LiveRefusal kind) {
  switch (kind) {
    case LiveRefusal::FreshSnapshotRequired:
      return http::error_response(409, kFreshSnapshotRequired);
    case LiveRefusal::SubscriptionLimit:
      return http::error_response(429, kSubscriptionLimit);
    case LiveRefusal::Unavailable:
      break;
  }
  return http::error_response(503, kLiveUnavailable);
}

std::int64_t sample_offset_ms(Instant sampled_at, Instant received_at) {
  constexpr __int128 kMillion = 1'000'000;
  constexpr __int128 kLimit = std::numeric_limits<std::int64_t>::max();
  const __int128 diff = static_cast<__int128>(sampled_at.time_since_epoch().count()) -
                        static_cast<__int128>(received_at.time_since_epoch().count());
  // Instant counts nanoseconds on this platform's steady clock.
  static_assert(std::is_same_v<Instant::period, std::nano>);
  __int128 ms = diff / kMillion;
  if (diff % kMillion != 0 && diff < 0) --ms;  // floor, not truncation
  if (ms > kLimit) ms = kLimit;
  if (ms < -kLimit) ms = -kLimit;
  return static_cast<std::int64_t>(ms);
}

http::Reply get_state(const LiveRoutes& routes, const http::Request& request) {
  const Instant received_at = routes.hub->now();
  auto role = http::authorize_bearer_role(request.headers, *routes.access, false);
  if (!role) return std::move(role.error());
  Hub& hub = *routes.hub;
  hub.note_demand();
  StateLook seen = look(hub, received_at, hub.now());
  if (!seen.wait) return std::move(*seen.answer);
  return http::defer(wait_for_state(routes.hub, received_at));
}

http::Reply get_live(const LiveRoutes& routes, const http::Request& request) {
  auto query = http::read_query<LiveStreamQuery>(request);
  if (!query) return std::move(query.error());
  auto role = http::authorize_bearer_role(request.headers, *routes.access, false);
  if (!role) return std::move(role.error());
  auto origin = http::reject_cross_origin(request.headers);
  if (!origin) return std::move(origin.error());
  auto admitted = routes.hub->subscribe(query->epoch, query->after);
  if (!admitted) return live_refusal(admitted.error());
  std::shared_ptr<LiveSubscription> subscription = std::move(*admitted);
  http::Headers headers;
  headers.add("content-type", std::string(kEventStreamType));
  headers.add("cache-control", std::string(kNoStore));
  headers.add(std::string(kAccelBuffering), std::string(kNoBuffering));
  return http::stream_response(
      200, std::move(headers),
      [subscription, hub = routes.hub](http::StreamWriter& out) -> http::Task<void> {
        return run_stream(subscription, hub, out);
      });
}

std::vector<http::BoundHandler> live_route_handlers(LiveRoutes routes) {
  auto shared = std::make_shared<const LiveRoutes>(std::move(routes));
  std::vector<http::BoundHandler> handlers;
  handlers.push_back({http::Method::Get, std::string(kStatePath),
                      [shared](http::Request& request) { return get_state(*shared, request); }});
  handlers.push_back({http::Method::Get, std::string(kLivePath),
                      [shared](http::Request& request) { return get_live(*shared, request); }});
  return handlers;
}

}  // namespace live
