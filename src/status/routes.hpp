// Three read-only routes of the full server that answer small documents of their own: who the
// caller is (GET /api/v1/session), this node's fleet summary (GET /api/v1/fleet) and one page of
// the recording loss ledger (GET /api/v1/logger/loss, administrator only). The session route
// reads nothing but the access record; the fleet route holds the monitoring state's lock while it
// reads the two configuration revisions, so both belong to one instant; the loss route holds it
// only to copy the state store's client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/api.hpp"
#include "http/history_query.hpp"
#include "http/routes.hpp"
#include "http/security.hpp"
#include "status/state.hpp"

namespace status {

inline constexpr std::string_view kLossLedgerUnavailable = "Recording loss ledger is unavailable";
inline constexpr std::string_view kLossCursorOutOfRange = "recording loss cursor out of range";
// The ledger's cursors are signed 64-bit sequence numbers.
inline constexpr std::uint64_t kMaxLossCursor = 9'223'372'036'854'775'807;
inline constexpr std::uint64_t kDefaultLossLimit = 100;
inline constexpr std::uint64_t kMaxLossLimit = 200;

struct StatusRoutes {
  SharedMonitorState state;
  std::shared_ptr<const http::OperatorAccess> access;
  std::string process_incarnation;  // 32 lower-case hex digits
};

// The effective cursor and page size of a loss page request.
struct LossPage {
  std::uint64_t after = 0;
  std::uint64_t limit = kDefaultLossLimit;
};
LossPage effective_loss_page(const http::HistoryPageQuery& query);

http::Response get_session(const StatusRoutes& routes, const http::Request& request);
http::Response get_fleet(const StatusRoutes& routes, const http::Request& request);
http::Reply get_recording_loss(const StatusRoutes& routes, const http::Request& request);

// The three routes bound to their handlers, for the operator router.
std::vector<http::BoundHandler> status_route_handlers(StatusRoutes routes);

}  // namespace status
