// The controller's approval of a router destination that a node asks for with a signed proof:
// the proof is tied to the node's enrolled session and to the current router configuration,
// replays and expired sessions are refused, the signature verified, the session's router lease
// renewed, and the approval record produced for the router path to store. Runs on the
// persistence worker's thread only; the checks of the proof's syntax, the router configuration,
// the session sweep, the timing policy, the sample digest and the signature are their own
// subsystems', reached through RouterDestinationServices.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/lease.hpp"

namespace rtc {

inline constexpr std::string_view kInvalidMonitoringSample = "Invalid bounded monitoring sample";
inline constexpr std::string_view kRouterDestinationConfigChanged =
    "Router destination configuration changed";
inline constexpr std::string_view kRouterDestinationNotConfigured =
    "Router destination not configured";
inline constexpr std::string_view kRouterEnrolledSessionUnavailable =
    "Router enrolled session unavailable";
inline constexpr std::string_view kRouterIdentityChanged =
    "Router exact destination or enrolled identity changed";
inline constexpr std::string_view kRouterDestinationReplay = "Router destination proof replay";
inline constexpr std::string_view kFleetAuthorityUnavailable =
    "Fleet node authority unavailable; no remote access admitted";
inline constexpr std::string_view kRouterSessionExpired = "Router session expired";

inline constexpr std::chrono::seconds kDefaultRouterRecordAge{90};

// The fields of a router destination proof this check reads.
struct RouterDestinationProof {
  std::string node_id;
  std::string router_config_id;
  std::string controller_config_revision;  // canonical decimal text
  std::string controller_config_digest;
  std::string destination_id;
  std::string enrolled_identity;
  std::string destination_identity;
  std::optional<nlohmann::json> sample;
  std::string sample_digest;
  std::string replay_counter;  // canonical decimal text
  std::string carried_decimal;
  std::string signature;
};

struct RouterDestination {
  std::string destination_id;
  std::string identity;
};

// The router configuration as the persistence worker loaded it.
struct StoredRouterConfig {
  std::string config_id;
  std::vector<RouterDestination> destinations;
};

// The node's enrolled session as this check reads and changes it.
struct RouterNodeSession {
  using Instant = std::chrono::steady_clock::time_point;
  std::string enrolled_identity;
  std::uint64_t configuration_revision = 0;
  std::string configuration_digest;
  std::uint64_t last_router_replay = 0;
  std::shared_ptr<router::RouterLease> lease;
  std::optional<Instant> first_reference;
  std::optional<Instant> second_reference;
  std::optional<std::chrono::nanoseconds> max_record_age;
};

struct RouterDestinationFailure {
  std::uint8_t status = 0;  // 2 for "no remote access admitted", else 0
  std::string message;
  bool operator==(const RouterDestinationFailure&) const = default;
};

// What the approval shares with the router path: two counters at 1 and a cleared flag.
struct RouterDestinationState {
  std::uint64_t first_counter = 1;
  std::uint64_t second_counter = 1;
  bool flag = false;
};

struct RouterDestinationApproval {
  RouterDestinationProof proof;
  std::shared_ptr<router::RouterLease> lease;
  std::shared_ptr<void> handle;
  std::shared_ptr<RouterDestinationState> state;
  std::uint64_t carried_value = 0;
};

// The neighbours the check calls, each answering ok or its own refusal text.
class RouterDestinationServices {
 public:
  virtual ~RouterDestinationServices() = default;
  virtual std::expected<void, std::string> validate_proof(const RouterDestinationProof& p) = 0;
  virtual bool validate_router_config(const StoredRouterConfig& config) = 0;
  virtual std::expected<void, std::string> sweep_expired_entries(
      const std::string& node_id, RouterNodeSession::Instant now) = 0;
  virtual std::expected<void, std::string> check_timing_policy(
      const RouterDestination& destination, const std::optional<nlohmann::json>& sample) = 0;
  // The node's enrolled session, or nullptr.
  virtual RouterNodeSession* find_session(const std::string& node_id) = 0;
  virtual std::expected<std::string, std::string> digest_sample(
      const std::optional<nlohmann::json>& sample) = 0;
  // Composes the session scope, builds the "tolvane-router-destination" preimage and verifies the
  // node's signature over it.
  virtual std::expected<void, std::string> verify_signature(const RouterNodeSession& session,
                                                            const RouterDestinationProof& p) = 0;
};

// The approval, or the first refusal. A refused request changes nothing in the session beyond the
// sweep; the replay counter moves only after the lease was renewed.
std::expected<RouterDestinationApproval, RouterDestinationFailure> check_router_destination(
    RouterDestinationServices& services, const RouterDestinationProof& proof,
    const StoredRouterConfig& config, std::shared_ptr<void> handle, RouterNodeSession::Instant now);

}  // namespace rtc
