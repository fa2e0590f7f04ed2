// Operators' and controllers' actions on alarms: the local acknowledgement, the remote
// acknowledgement that must name the exact occurrence and generation the controller saw, and
// the maintenance mute. None of them changes a detector's state: an acknowledged alarm stays
// raised until its recovery hold is satisfied. Runs under the owner of the status model.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/status.hpp"

namespace model {

enum class RemoteAckOutcome : std::uint8_t {
  Unknown = 0,
  Inactive = 1,
  Retired = 2,
  Stale = 3,
  AlreadyAcknowledged = 4,
  Acknowledged = 5,  // the only outcome with an event
  Unavailable = 6,
};

// The occurrence a controller saw and asks to acknowledge.
struct ExpectedOccurrence {
  RunIdentity run_identity{};
  std::uint64_t sequence = 0;
  std::uint64_t generation = 0;
};

struct RemoteAckResult {
  RemoteAckOutcome outcome = RemoteAckOutcome::Unknown;
  std::optional<Event> event;
};

// Longest maintenance mute: seven days.
inline constexpr std::uint64_t kMaxMuteNs = 604'800'000'000'000;

// Acknowledges the raised alarm with this ID (software sources searched first); the event, or
// "unknown alarm ID" / "only active alarms can be acknowledged".
std::expected<Event, std::string> apply_alarm_action(StatusModel& model, std::string_view alarm_id,
                                                     std::uint64_t now);

// Acknowledges an alarm of one source only when its current occurrence is the expected one.
RemoteAckResult acknowledge_remote(StatusModel& model, std::string_view source_id,
                                   std::string_view alarm_id, const ExpectedOccurrence& expected,
                                   std::uint64_t now);

// Sets (duration > 0) or lifts (duration 0) the maintenance mute of an alarm; the event, or
// "unknown alarm ID", "maintenance mute may not exceed seven days", "mute expiry overflow".
std::expected<Event, std::string> mute_alarm(StatusModel& model, std::string_view alarm_id,
                                             std::uint64_t duration_ns,
                                             std::string_view muted_until_utc, std::uint64_t now);

}  // namespace model
