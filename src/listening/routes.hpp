// The browser listen routes: start takes the appliance's listen lease for one or two channels of a
// configured source (or of one of its programmes), frames polls the lease's queued 10 ms frames
// and keeps it alive, stop gives it back. Both operator roles may use them; start and stop also
// require the same origin. Each handler holds the monitoring state's lock for its whole listen
// operation, source resolution included, and releases it before the answer is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/api.hpp"
#include "http/routes.hpp"
#include "http/security.hpp"
#include "listening/feed.hpp"
#include "status/state.hpp"

namespace listening {

// POST /api/v1/listen/start (and POST /api/v1/listen).
struct ListenStart {
  std::string source_id;
  std::optional<std::string> programme_id;
  std::vector<std::uint64_t> channels;
  std::string client_id;
};

// GET /api/v1/listen/{lease}/frames?client_id=...&after=...; other keys are ignored.
struct ListenFramesQuery {
  std::string client_id;
  std::optional<std::uint64_t> after;
};

// POST /api/v1/listen/stop.
struct ListenStop {
  std::string lease_id;
  std::string client_id;
};

struct ListenRoutes {
  status::SharedMonitorState state;
  std::shared_ptr<const http::OperatorAccess> access;
  // The uptime clock; tests may script it.
  std::function<std::uint64_t()> now;
  LeaseIdSource lease_ids = default_lease_id_source();
};

http::Response start_listening(const ListenRoutes& routes, const http::Request& request);
http::Response poll_listen_frames(const ListenRoutes& routes, const http::Request& request);
http::Response stop_listening(const ListenRoutes& routes, const http::Request& request);

// The four routes bound to their handlers, for the operator router.
std::vector<http::BoundHandler> listen_route_handlers(ListenRoutes routes);

}  // namespace listening

template <>
struct common::RecordSchema<listening::ListenStart> {
  using S = listening::ListenStart;
  static constexpr std::string_view name = "ListenStart";
  static constexpr auto fields = std::make_tuple(
      common::field<&S::source_id>("source_id"),
      common::field<&S::programme_id>("programme_id", common::Presence::Defaulted),
      common::field<&S::channels>("channels"), common::field<&S::client_id>("client_id"));
};

template <>
struct common::RecordSchema<listening::ListenFramesQuery> {
  using Q = listening::ListenFramesQuery;
  static constexpr std::string_view name = "ListenFramesQuery";
  static constexpr bool tolerant = true;
  static constexpr auto fields =
      std::make_tuple(common::field<&Q::client_id>("client_id"),
                      common::field<&Q::after>("after", common::Presence::Defaulted));
};

template <>
struct common::RecordSchema<listening::ListenStop> {
  using S = listening::ListenStop;
  static constexpr std::string_view name = "ListenStop";
  static constexpr auto fields = std::make_tuple(common::field<&S::lease_id>("lease_id"),
                                                 common::field<&S::client_id>("client_id"));
};
