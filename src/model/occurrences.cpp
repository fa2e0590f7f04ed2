// Occurrence lookups and control targets. Native detectors are found in walk order; a
// detector counts only while it applies, so an alarm the configuration no longer defines is
// never offered to a controller, even while it is still raised.
#include "model/occurrences.hpp"

#include "archive_fleet/reference.hpp"
#include "fleet/diagnostics.hpp"
#include "model/live_settings.hpp"
#include "model/view.hpp"

namespace model {
namespace {

constexpr std::string_view kSoftwareReferenceLabel = "software_audio";
constexpr std::string_view kNativeReferenceLabel = "native_rtp";
constexpr std::string_view kAlarmReferenceLabel = "alarm";

std::array<std::uint8_t, 8> big_endian(std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return bytes;
}

std::optional<Occurrence> raised_occurrence(const AlarmDetector& detector) {
  if (!occurrence_valid(detector.occurrence)) return std::nullopt;
  return Occurrence{.run_identity = detector.occurrence.run_identity,
                    .sequence = detector.occurrence.sequence,
                    .generation = *detector.occurrence.generation};
}

// The references of a candidate must equal those the controller was shown.
bool references_match(std::string_view context, std::string_view label, std::string_view source_id,
                      std::string_view alarm_id, std::string_view expected_source_ref,
                      std::string_view expected_alarm_ref) {
  const std::string source_ref =
      archive_fleet::monitoring_reference_digest(context, label, {source_id});
  if (source_ref != expected_source_ref) return false;
  return archive_fleet::monitoring_reference_digest(context, kAlarmReferenceLabel,
                                                    {source_ref, alarm_id}) == expected_alarm_ref;
}

// The software candidate of a source-scope target: the first channel-matching detector of its
// kind; none when acknowledged.
const AlarmDetector* software_candidate(const SoftwareSource& source,
                                        const notifications::Target& target) {
  const auto* scope = std::get_if<notifications::TargetScopeSource>(&target.scope);
  if (scope == nullptr) return nullptr;
  for (const AlarmDetector& detector : source.detectors) {
    if (detector.kind != target.alarm_kind || detector.channel != scope->channel ||
        detector.programme)
      continue;
    return detector.acknowledged ? nullptr : &detector;
  }
  return nullptr;
}

// The native candidate row of a target, with the checks the view's kind asks for.
std::optional<DetectorRow> native_candidate(const StatusModel& model,
                                            const notifications::Target& target) {
  const std::optional<SourceView> view = fleet::find_local_definition(model, target.source_id);
  if (!view) return std::nullopt;
  const std::optional<DetectorRow> row = find_matching_row(start_detector_walk(*view), target);
  if (!row) return std::nullopt;
  if (view->external()) {
    if (view->retired() || view->current_alarm_ids == nullptr ||
        !view->current_alarm_ids->contains(std::string(row->alarm_id)))
      return std::nullopt;
  } else {
    const AlarmDetector* detector = find_walk_detector(view->definition(), row->alarm_id);
    if (detector == nullptr || !detector_applies(view->definition(), *detector))
      return std::nullopt;
  }
  if (row->acknowledged) return std::nullopt;
  return row;
}

}  // namespace

bool occurrence_valid(const AlarmOccurrence& occurrence) {
  return occurrence.raised() && occurrence.generation.has_value();
}

OccurrenceKey occurrence_key(const AlarmDetector& detector) {
  return OccurrenceKey{.alarm_id = detector.alarm_id,
                       .run_identity = detector.occurrence.run_identity,
                       .sequence = big_endian(detector.occurrence.sequence),
                       .generation = big_endian(detector.occurrence.generation.value_or(0))};
}

const AlarmDetector* find_walk_detector(const NativeSourceModel& source,
                                        std::string_view alarm_id) {
  DetectorWalk walk(source);
  while (std::optional<DetectorRow> row = walk.next())
    if (row->alarm_id == alarm_id) return row->detector;
  return nullptr;
}

std::optional<Occurrence> find_software_alarm(const StatusModel& model, std::string_view source_id,
                                              std::string_view alarm_id) {
  const std::string id(source_id);
  if (auto it = model.software_sources.find(id); it != model.software_sources.end()) {
    for (const AlarmDetector& detector : it->second.detectors)
      if (detector.alarm_id == alarm_id) return raised_occurrence(detector);
    return std::nullopt;
  }
  if (auto it = model.native_sources.find(id); it != model.native_sources.end()) {
    const AlarmDetector* detector = find_walk_detector(it->second, alarm_id);
    if (detector == nullptr || !detector_applies(it->second, *detector)) return std::nullopt;
    return raised_occurrence(*detector);
  }
  return std::nullopt;
}

std::vector<OccurrenceKey> list_source_occurrences(const StatusModel& model,
                                                   std::string_view source_id) {
  std::vector<OccurrenceKey> keys;
  auto it = model.native_sources.find(std::string(source_id));
  if (it == model.native_sources.end()) return keys;
  DetectorWalk walk(it->second);
  while (std::optional<DetectorRow> row = walk.next()) {
    if (occurrence_valid(row->detector->occurrence) && detector_applies(it->second, *row->detector))
      keys.push_back(occurrence_key(*row->detector));
  }
  return keys;
}

std::vector<std::string> applicable_alarm_ids(const NativeSourceModel& source) {
  std::vector<std::string> ids;
  DetectorWalk walk(source);
  while (std::optional<DetectorRow> row = walk.next())
    if (detector_applies(source, *row->detector)) ids.emplace_back(row->alarm_id);
  return ids;
}

bool row_matches_target(const notifications::Target& target, const DetectorRow& row) {
  if (row.kind != alarm_kind_text(target.alarm_kind)) return false;
  if (const auto* scope = std::get_if<notifications::TargetScopeSource>(&target.scope)) {
    return row.programme == nullptr && row.channel == scope->channel;
  }
  const auto& scope = std::get<notifications::TargetScopeProgramme>(target.scope);
  return row.programme != nullptr && row.programme->programme_id == scope.programme_id &&
         row.programme->channels == scope.channels && row.programme->layout == scope.layout;
}

std::optional<DetectorRow> find_matching_row(DetectorWalk walk,
                                             const notifications::Target& target) {
  while (std::optional<DetectorRow> row = walk.next())
    if (row_matches_target(target, *row)) return row;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> resolve_control_target(
    const StatusModel& model, std::span<const notifications::Target> targets,
    std::string_view reference_context, std::string_view expected_source_ref,
    std::string_view expected_alarm_ref) {
  for (const notifications::Target& target : targets) {
    std::string_view label;
    std::string_view alarm_id;
    DetectorState state = DetectorState::Disabled;
    std::optional<DetectorRow> native;
    if (target.source_kind == notifications::TargetSourceKind::SoftwareAudio) {
      auto it = model.software_sources.find(target.source_id);
      if (it == model.software_sources.end()) continue;
      const AlarmDetector* detector = software_candidate(it->second, target);
      if (detector == nullptr) continue;
      label = kSoftwareReferenceLabel;
      alarm_id = detector->alarm_id;
      state = detector->state;
    } else {
      native = native_candidate(model, target);
      if (!native) continue;
      label = kNativeReferenceLabel;
      alarm_id = native->alarm_id;
      state = native->state;
    }
    if (!is_raised(state)) continue;
    if (!references_match(reference_context, label, target.source_id, alarm_id, expected_source_ref,
                          expected_alarm_ref))
      continue;
    return std::pair{target.source_id, std::string(alarm_id)};
  }
  return std::nullopt;
}

}  // namespace model
