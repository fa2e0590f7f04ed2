// The two live state routes of the operator API. GET /api/v1/state never builds a document: it
// stamps demand on the hub and answers with the hub's published bytes once they were sampled
// less than a second ago, waiting at most 1.5 s for a fresh publication. GET /api/v1/live is the
// server-sent event stream of one live subscription. Both roles may use them; the stream also
// requires the same origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/record.hpp"
#include "http/api.hpp"
#include "http/routes.hpp"
#include "http/security.hpp"
#include "live/hub.hpp"

namespace live {

inline constexpr std::string_view kSampledOffsetHeader = "x-tolvane-state-sampled-offset-ms";
inline constexpr std::string_view kEventStreamType = "text/event-stream";
inline constexpr std::string_view kLiveUnavailable = "live state unavailable";
inline constexpr std::string_view kFreshSnapshotRequired = "live state requires a fresh snapshot";
inline constexpr std::string_view kSubscriptionLimit = "live subscription limit reached";

// A published document serves GET /api/v1/state while it was sampled less than this long ago.
inline constexpr std::chrono::seconds kFreshFor{1};
// How long GET /api/v1/state waits for a fresh publication.
inline constexpr std::chrono::milliseconds kStateWait{1500};

// GET /api/v1/live?epoch=E&after=N: both required, no other key.
struct LiveStreamQuery {
  std::string epoch;
  std::string after;
};

struct LiveRoutes {
  std::shared_ptr<Hub> hub;
  std::shared_ptr<const http::OperatorAccess> access;
};

// The answer of a refusal kind: 503, 409 or 429 with its fixed text.
http::Response live_refusal(LiveRefusal kind);

// The floor of (sampled_at - received_at) in whole milliseconds, within +-(2^63 - 1).
std::int64_t sample_offset_ms(Instant sampled_at, Instant received_at);

http::Reply get_state(const LiveRoutes& routes, const http::Request& request);
http::Reply get_live(const LiveRoutes& routes, const http::Request& request);

// The two routes bound to their handlers, for the operator router.
std::vector<http::BoundHandler> live_route_handlers(LiveRoutes routes);

}  // namespace live

template <>
struct common::RecordSchema<live::LiveStreamQuery> {
  using Q = live::LiveStreamQuery;
  static constexpr std::string_view name = "LiveStreamQuery";
  static constexpr auto fields =
      std::make_tuple(common::field<&Q::epoch>("epoch"), common::field<&Q::after>("after"));
};
