// Alarms read back out of a status document held as a JSON value: the reduction of the
// persisted runtime-state document to exactly what alarm restore reads, the alarm object of an
// event in a status snapshot, and whether a snapshot shows an event's alarm acknowledged.
// Nothing fails: missing members, members of the wrong type and lists that are not arrays
// lead to "not found", false, or a member left as it is. Pure functions.
#pragma once

#include <span>

#include <nlohmann/json_fwd.hpp>

#include "model/detector.hpp"

namespace model {

// Keeps "sources" with, per source, "alarms" (raised ones only, each with "acknowledged",
// "state" and "id"), "source_id", "programme_quality" (each "programme" and
// "repeat_period_ms") and "quality_repeat_period_ms". Works in place; null for a document that
// is not an object.
nlohmann::json reduce_restore_document(nlohmann::json document);

// The alarm object of the event: in "sources", or "software_sources" for an event with a
// software context; the first source element with the event's source ID only. nullptr when
// none.
const nlohmann::json* find_snapshot_alarm(const nlohmann::json& snapshot, const Event& event);

// True when one of the source objects (every one with the event's source ID) shows the event's
// alarm acknowledged in the event's state.
bool match_acknowledged_alarm(const Event& event, const nlohmann::json& sources);

}  // namespace model
