// The rows a node's status payload carries to its fleet controller: one alarm row per
// detector, named by reference digests scoped by the node's identity rather than by source and
// alarm IDs, the bounded alarm list that keeps the 32 most important rows, and the source row
// of a software source with the reference of its current media context. Pure functions over
// rows borrowed under the model's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/status.hpp"
#include "model/walk.hpp"
#include "store/node_report.hpp"

namespace model {

// Most alarm rows a status payload carries.
inline constexpr std::size_t kStatusAlarmRows = 32;

// The row kind of an alarm kind name (exact match); "unknown" for any other.
store::AlarmKind alarm_kind_code(std::string_view kind);

// One alarm row. observed_for_row is the caller's judgement of the observation; the row's own
// observed flag is added to it.
store::Alarm build_alarm_row(const DetectorRow& row, std::string_view node_identity,
                             std::string_view source_ref, std::uint64_t now, bool observed_for_row);

// Inserts a row into a list kept in ascending (importance, alarm_ref) order, equal keys in push
// order, and cuts the list to 32 rows. Importance: 0 active and not acknowledged, 1 active and
// acknowledged, 2 pending_raise, 3 any other.
void push_alarm_row(std::vector<store::Alarm>& alarms, store::Alarm row);

// Appends the compact JSON of the source's media context, observation_ns set to the source's
// observation time (null without one).
void serialize_media_descriptor(const store::SoftwareEventContext& context,
                                std::optional<std::uint64_t> observation_ns, std::string& out);

// The "software_audio" source row.
store::Source build_software_source_row(const SoftwareSource& source,
                                        std::string_view node_identity, std::uint64_t now);

}  // namespace model
