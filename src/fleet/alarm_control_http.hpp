// The HTTP answer of the fleet alarm-control routes' acknowledgement replies: a bounded compact
// JSON body that keeps a resource of the caller alive until the body is dropped.
#pragma once

#include <cstddef>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "http/api.hpp"

namespace fleet {

// Longest compact reply text sent; the browser reads these answers with the same bound.
inline constexpr std::size_t kAckReplyBound = 16'384;

// 200 with the compact text, content type application/json, "no-store" and "nosniff"; the body
// owns `hold` until its last reference is dropped. Refusals release `hold` at once: 503 "ACK
// reply exceeds its bound" above kAckReplyBound bytes, 503 "ACK reply unavailable" when the
// reply cannot be written. Never fails otherwise.
http::Response ack_reply(const nlohmann::json& reply, std::shared_ptr<const void> hold);

}  // namespace fleet
