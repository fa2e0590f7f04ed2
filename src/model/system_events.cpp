// System alarm events. The storage message says what the observation cannot establish, so an
// operator never reads a storage alarm as proof of the physical cause.
#include "model/system_events.hpp"

#include <string>

namespace model {
namespace {

constexpr std::string_view kStorageObservationPrefix = "Recording storage observation: ";
constexpr std::string_view kStorageObservationSuffix =
    "; physical cause and remote/power-loss durability are not established";

}  // namespace

Event system_alarm_event(std::string_view kind, std::string_view state,
                         std::optional<std::string_view> previous_state, std::string_view message,
                         std::uint64_t monotonic_ns) {
  Event event;
  event.source_id = std::string(kSystemSourceId);
  event.alarm_id = std::string(kind);
  event.kind = std::string(kind);
  event.state = std::string(state);
  if (previous_state) event.previous_state = std::string(*previous_state);
  event.message = std::string(message);
  event.monotonic_ns = monotonic_ns;
  return event;
}

Event system_transition_event(std::string_view episode, std::string_view state,
                              std::string_view message, std::uint64_t monotonic_ns) {
  const std::string_view previous = state == "active" ? "inactive" : "active";
  return system_alarm_event(episode, state, previous, message, monotonic_ns);
}

void clear_system_episode(ptp::PtpPacketAlarmState& observer, std::string_view episode,
                          std::string_view message, std::uint64_t monotonic_ns,
                          std::vector<Event>& events) {
  const auto active = observer.active_alarms.find(episode);
  if (active == observer.active_alarms.end()) return;
  observer.active_alarms.erase(active);
  if (auto acknowledged = observer.acknowledged_alarms.find(episode);
      acknowledged != observer.acknowledged_alarms.end())
    observer.acknowledged_alarms.erase(acknowledged);
  events.push_back(system_transition_event(episode, "inactive", message, monotonic_ns));
}

Event storage_health_event(bool active, std::string_view observation, std::uint64_t monotonic_ns) {
  std::string message;
  message.reserve(kStorageObservationPrefix.size() + observation.size() +
                  kStorageObservationSuffix.size());
  message.append(kStorageObservationPrefix).append(observation).append(kStorageObservationSuffix);
  return system_alarm_event(kStorageHealthEpisode, active ? "active" : "inactive",
                            active ? "inactive" : "active", message, monotonic_ns);
}

}  // namespace model
