// The controller's dispatch of an operator's alarm acknowledgement: the durable intent in the
// events database's "alarm_intent" table must be the one the operator prepared (same digest),
// its preparation must still be current, and it moves from prepared to dispatched only by a
// compare-and-set on its phase, so two dispatches of one intent cannot both go out. The intent's
// loader, the expiry of overdue preparations and the storage error's form belong to the alarm
// controls and the operator session; they reach this step through AckIntentServices.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/sqlite.hpp"

namespace fleet_sessions::control {

inline constexpr std::string_view kIntentDetailUnavailable =
    "intent detail unavailable; never redispatch";
inline constexpr std::string_view kConflictingAckIntentDigest = "conflicting ACK intent digest";
inline constexpr std::string_view kPreparedIntentExpired = "original prepared intent expired";
inline constexpr std::string_view kAckIntentDispatchCasUnavailable =
    "ACK intent dispatch CAS unavailable";
inline constexpr std::string_view kIntentMissingAfterDispatch = "intent missing after dispatch";

inline constexpr std::int64_t kAckIntentPrepared = 0;
inline constexpr std::int64_t kAckIntentDispatched = 1;

// The controller's monotonic clock: seconds first, nanoseconds at equal seconds.
struct ControllerInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  auto operator<=>(const ControllerInstant&) const = default;
};

// An intent as its loader retains it: what this step reads of it.
struct RetainedAckIntent {
  std::string id;
  std::string digest;
  std::int64_t phase = kAckIntentPrepared;
};

struct AlarmControlState {
  std::string database_identity;
  // Intent identifier -> the instant its preparation expires.
  std::map<std::string, ControllerInstant, std::less<>> prepared;
};

struct AckIntentServices {
  // Expires overdue preparations (table and stored phases); an error text is passed on.
  std::function<std::expected<void, std::string>(AlarmControlState&, common::SqliteConnection&,
                                                 ControllerInstant)>
      expire_prepared_intents;
  // Loads an intent: none when no row exists; an error text is passed on.
  std::function<std::expected<std::optional<RetainedAckIntent>, std::string>(
      common::SqliteConnection&, std::string_view)>
      load_ack_intent;
  // The operator session's storage error for a failed statement.
  std::function<std::string(const common::SqliteError&)> storage_unavailable;
};

struct DispatchedAckIntent {
  RetainedAckIntent intent;
  bool dispatched_now = false;
};

// Dispatches the prepared intent `id` whose digest the operator's request carries.
inline std::expected<DispatchedAckIntent, std::string> dispatch_ack_intent(
    AlarmControlState& state, common::SqliteConnection& db, const AckIntentServices& services,
    std::string_view id, std::string_view digest, ControllerInstant now) {
  if (auto expired = services.expire_prepared_intents(state, db, now); !expired)
    return std::unexpected(std::move(expired.error()));
  auto loaded = services.load_ack_intent(db, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(std::string(kIntentDetailUnavailable));
  RetainedAckIntent intent = std::move(**loaded);
  if (intent.digest != digest) return std::unexpected(std::string(kConflictingAckIntentDigest));
  if (intent.phase != kAckIntentPrepared) return DispatchedAckIntent{std::move(intent), false};

  const auto prepared = state.prepared.find(id);
  if (prepared == state.prepared.end() || !(now < prepared->second))
    return std::unexpected(std::string(kPreparedIntentExpired));

  // Only a row still prepared moves: a dispatch that lost the race changes nothing.
  auto statement = db.prepare("UPDATE alarm_intent SET state=1 WHERE id=? AND state=0");
  if (!statement) return std::unexpected(services.storage_unavailable(statement.error()));
  if (auto bound = statement->bind_text(1, id); !bound)
    return std::unexpected(services.storage_unavailable(bound.error()));
  if (auto ran = statement->run(); !ran)
    return std::unexpected(services.storage_unavailable(ran.error()));
  if (db.changes() != 1) return std::unexpected(std::string(kAckIntentDispatchCasUnavailable));

  auto reloaded = services.load_ack_intent(db, id);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (!*reloaded) return std::unexpected(std::string(kIntentMissingAfterDispatch));
  return DispatchedAckIntent{std::move(**reloaded), true};
}

}  // namespace fleet_sessions::control
