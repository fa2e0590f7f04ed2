// Alarm events of the server itself rather than of a source: the PTP daemon health alarms, the
// episodes of the PTP packet observer and the recorder's storage health. Each is an `Event` whose
// source_id is "system" and whose alarm_id and kind both name the alarm or episode. Builders are
// pure; clear_system_episode changes the observer's sets, which its caller holds exclusively.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/detector.hpp"
#include "ptp/packet_alarms.hpp"

namespace model {

inline constexpr std::string_view kSystemSourceId = "system";
inline constexpr std::string_view kStorageHealthEpisode = "storage_health";

// {source_id "system", alarm_id = kind, kind, state, previous_state, message, monotonic_ns}, with
// no channel, software context, programme or audio anchor.
Event system_alarm_event(std::string_view kind, std::string_view state,
                         std::optional<std::string_view> previous_state, std::string_view message,
                         std::uint64_t monotonic_ns);

// The event of an episode that starts or ends: the previous state is "inactive" when the state
// word is exactly "active", and "active" for any other word.
Event system_transition_event(std::string_view episode, std::string_view state,
                              std::string_view message, std::uint64_t monotonic_ns);

// Ends the episode when it is active: takes it out of both sets and appends its "inactive" event.
// An episode that is not active changes nothing and appends nothing.
void clear_system_episode(ptp::PtpPacketAlarmState& observer, std::string_view episode,
                          std::string_view message, std::uint64_t monotonic_ns,
                          std::vector<Event>& events);

// The "storage_health" event: "active" (from "inactive") when active, else "inactive" (from
// "active"), its message wrapping the recorder's observation text.
Event storage_health_event(bool active, std::string_view observation, std::uint64_t monotonic_ns);

}  // namespace model
