// The status snapshot publisher: the one way a change of the monitoring runtime's state reaches
// operators and the events database. A caller holding the monitoring state's lock hands it a batch
// of new model events; the publisher anchors the alarm events in the recorded PCM, puts the
// waiting telemetry events before them, takes over what the state store committed since the last
// call, bumps the change signal, builds one status snapshot and submits events and snapshot
// together. It never waits for the state store, and an empty batch bumps nothing, builds no
// snapshot and leaves the timing counters alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "notifications/event.hpp"
#include "persistence/client.hpp"
#include "status/state.hpp"

namespace status {

inline constexpr std::uint32_t kAudioAnchorVersion = 1;
inline constexpr std::string_view kPersistenceStatusUnavailable = "persistence status unavailable";

using PublishResult = std::expected<persistence::PendingReceipt, std::string>;

// Gives the event its audio anchor when it is an alarm event of a native source with a local
// definition, not yet anchored and not one of the system PTP events.
void stamp_event_context(const MonitorState& state, notifications::AlarmEvent& event);

// The status snapshot document of the instant: the source snapshot with "config_revision", the
// "storage_health" observation, "clock"."ptp" and "clock"."packet_observer", a copy of the stored
// "media_links" and their "media_link_clock". Members already present are replaced.
nlohmann::json build_status_snapshot(const MonitorState& state, std::uint64_t now);

// Publishes a batch (consumed) at now; the answer is the submission's.
PublishResult publish_status_snapshot(MonitorState& state,
                                      std::vector<notifications::AlarmEvent> events,
                                      std::uint64_t now);

// Flushes the waiting telemetry: publishes an empty batch only when telemetry is pending.
std::optional<PublishResult> publish_status_snapshot_now(MonitorState& state, std::uint64_t now);

}  // namespace status
