// Restore of unresolved alarms after a restart: every alarm the persisted runtime-state
// document shows raised comes back active and unobserved, with a fresh occurrence, no hold and
// no mute, and says so in an event; the repeated-content periods come back too. Nothing
// observed before the restart counts as evidence now. Elements that do not match a current
// source or detector are skipped without error. Runs under the model's owner.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/status.hpp"

namespace model {

// A persisted repeat period: an unsigned integer from 2000 to 120000, else 120000.
std::uint64_t restored_repeat_period(const nlohmann::json* value);

// Software sources first (their events first), then the native sources of "sources".
std::vector<Event> restore_alarms(StatusModel& model, const nlohmann::json& document,
                                  std::uint64_t now);

// The software part, in source key order; a source is restored only when its persisted record
// has the same kind, profile, audio-monitor policy, definition digest and thresholds.
std::vector<Event> restore_software_alarms(StatusModel& model, const nlohmann::json& document,
                                           std::uint64_t now);

}  // namespace model
