// Questions about single alarms of the status model: which raised episode (occurrence) an
// alarm is in, the occurrence keys and the applicable alarm IDs of a native source, and which
// exact alarm a fleet alarm-control request names. Detectors of native sources count only
// while they still apply under the configuration and live-analysis settings. All run under the
// model's lock and change nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/status.hpp"
#include "model/walk.hpp"
#include "notifications/target.hpp"

namespace model {

// One raised occurrence of one detector; sequence and generation big-endian.
struct OccurrenceKey {
  std::string alarm_id;
  RunIdentity run_identity{};
  std::array<std::uint8_t, 8> sequence{};
  std::array<std::uint8_t, 8> generation{};
  bool operator==(const OccurrenceKey&) const = default;
};

struct Occurrence {
  RunIdentity run_identity{};
  std::uint64_t sequence = 0;
  std::uint64_t generation = 0;
  bool operator==(const Occurrence&) const = default;
};

// A raised occurrence whose generation is still counted.
bool occurrence_valid(const AlarmOccurrence& occurrence);
OccurrenceKey occurrence_key(const AlarmDetector& detector);

// The native detector with this ID in the order silence, near full scale, live analysis and
// programmes (decoded sources only), stream, legs (sources with a second leg only).
const AlarmDetector* find_walk_detector(const NativeSourceModel& source, std::string_view alarm_id);

// The current raised occurrence of an alarm: software sources without an applicability test,
// native sources only while the detector applies.
std::optional<Occurrence> find_software_alarm(const StatusModel& model, std::string_view source_id,
                                              std::string_view alarm_id);

// In walk order, the keys of the raised, applicable detectors of a native source; empty for
// an ID without a native source.
std::vector<OccurrenceKey> list_source_occurrences(const StatusModel& model,
                                                   std::string_view source_id);

// In walk order, the alarm IDs of the applicable detectors of a native source.
std::vector<std::string> applicable_alarm_ids(const NativeSourceModel& source);

// Whether a detector row is the alarm a target names.
bool row_matches_target(const notifications::Target& target, const DetectorRow& row);

// The first row of the walk that matches the target.
std::optional<DetectorRow> find_matching_row(DetectorWalk walk,
                                             const notifications::Target& target);

// The first target naming an alarm that can be acknowledged remotely (raised, not yet
// acknowledged) and whose references, computed under the reference context, equal the
// expected ones: (source ID, alarm ID), or none.
std::optional<std::pair<std::string, std::string>> resolve_control_target(
    const StatusModel& model, std::span<const notifications::Target> targets,
    std::string_view reference_context, std::string_view expected_source_ref,
    std::string_view expected_alarm_ref);

}  // namespace model
