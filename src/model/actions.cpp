// Alarm actions. Lookups: software sources in key order first (their detectors in list order),
// then native sources in key order.
#include "model/actions.hpp"

#include <limits>

#include "model/live_settings.hpp"
#include "model/software_evidence.hpp"

namespace model {
namespace {

// Fixed sentences.
constexpr std::string_view kUnknownAlarmId = "unknown alarm ID";
constexpr std::string_view kOnlyActiveAlarms = "only active alarms can be acknowledged";
constexpr std::string_view kAcknowledged = "alarm acknowledged; detector remains active";
constexpr std::string_view kMuteTooLong = "maintenance mute may not exceed seven days";
constexpr std::string_view kMuteOverflow = "mute expiry overflow";
constexpr std::string_view kMuteUpdated = "maintenance mute updated; detector state unchanged";
constexpr std::string_view kAcknowledgementKind = "acknowledgement";
constexpr std::string_view kMuteKind = "mute";
constexpr std::string_view kUnmuteKind = "unmute";

// A detector found by alarm ID and the software source it belongs to, if any.
struct FoundDetector {
  AlarmDetector* detector = nullptr;
  SoftwareSource* software = nullptr;
  std::string_view source_id;
};

FoundDetector find_any_detector(StatusModel& model, std::string_view alarm_id) {
  for (auto& [id, source] : model.software_sources) {
    for (AlarmDetector& d : source.detectors)
      if (d.alarm_id == alarm_id) return {&d, &source, id};
  }
  for (auto& [id, source] : model.native_sources) {
    if (AlarmDetector* d = find_native_detector(source, alarm_id)) return {d, nullptr, id};
  }
  return {};
}

// The remote search order of a native source: the audio detectors only for a decoded source,
// then the stream detector, then the legs only for a redundant source.
AlarmDetector* find_remote_native_detector(NativeSourceModel& source, std::string_view alarm_id) {
  if (source.decoded) {
    for (auto* list : {&source.silence_detectors, &source.near_full_scale_detectors,
                       &source.live_analysis_detectors}) {
      for (AlarmDetector& d : *list)
        if (d.alarm_id == alarm_id) return &d;
    }
    for (auto& [programme_id, record] : source.programmes) {
      for (AlarmDetector& d : record.detectors)
        if (d.alarm_id == alarm_id) return &d;
    }
  }
  if (source.stream_detector.alarm_id == alarm_id) return &source.stream_detector;
  if (source.config.leg_b) {
    for (AlarmDetector& d : source.legs)
      if (d.alarm_id == alarm_id) return &d;
  }
  return nullptr;
}

Event acknowledgement_event(const AlarmDetector& d, std::string_view source_id,
                            const SoftwareSource* software, std::uint64_t now) {
  Event event =
      build_alarm_event(d, source_id, kAcknowledgementKind, std::nullopt, now, kAcknowledged);
  if (software) stamp_software_context(*software, std::span<Event>(&event, 1));
  return event;
}

}  // namespace

std::expected<Event, std::string> apply_alarm_action(StatusModel& model, std::string_view alarm_id,
                                                     std::uint64_t now) {
  FoundDetector found = find_any_detector(model, alarm_id);
  if (!found.detector) return std::unexpected(std::string(kUnknownAlarmId));
  AlarmDetector& d = *found.detector;
  if (!is_raised(d.state)) return std::unexpected(std::string(kOnlyActiveAlarms));
  d.acknowledged = true;
  bump_generation(d.occurrence);
  return acknowledgement_event(d, found.source_id, found.software, now);
}

RemoteAckResult acknowledge_remote(StatusModel& model, std::string_view source_id,
                                   std::string_view alarm_id, const ExpectedOccurrence& expected,
                                   std::uint64_t now) {
  AlarmDetector* target = nullptr;
  SoftwareSource* software = nullptr;
  if (auto it = model.software_sources.find(std::string(source_id));
      it != model.software_sources.end()) {
    software = &it->second;
    for (AlarmDetector& d : software->detectors) {
      if (d.alarm_id == alarm_id) {
        target = &d;
        break;
      }
    }
    if (!target) return {RemoteAckOutcome::Unknown, std::nullopt};
  } else {
    auto native = model.native_sources.find(std::string(source_id));
    if (native == model.native_sources.end()) return {RemoteAckOutcome::Unknown, std::nullopt};
    target = find_remote_native_detector(native->second, alarm_id);
    if (!target) return {RemoteAckOutcome::Unknown, std::nullopt};
    if (!detector_applies(native->second, *target))
      return {RemoteAckOutcome::Retired, std::nullopt};
  }
  AlarmDetector& d = *target;
  // A passed deadline is processed by the periodic pass first: until then the controller's
  // view of the mute is stale.
  if (d.mute_until && now >= *d.mute_until) return {RemoteAckOutcome::Stale, std::nullopt};
  using Form = AlarmOccurrence::Form;
  switch (d.occurrence.form) {
    case Form::Unknown:
      return {RemoteAckOutcome::Unknown, std::nullopt};
    case Form::None:
      return {RemoteAckOutcome::Inactive, std::nullopt};
    case Form::Retired:
      return {RemoteAckOutcome::Retired, std::nullopt};
    case Form::Unavailable:
      return {RemoteAckOutcome::Unavailable, std::nullopt};
    case Form::Raised:
      break;
  }
  if (!d.occurrence.generation) return {RemoteAckOutcome::Unavailable, std::nullopt};
  if (d.occurrence.run_identity != expected.run_identity ||
      d.occurrence.sequence != expected.sequence || *d.occurrence.generation != expected.generation)
    return {RemoteAckOutcome::Stale, std::nullopt};
  if (d.acknowledged) return {RemoteAckOutcome::AlreadyAcknowledged, std::nullopt};
  if (*d.occurrence.generation == std::numeric_limits<std::uint64_t>::max()) {
    d.occurrence.generation.reset();
    return {RemoteAckOutcome::Unavailable, std::nullopt};
  }
  ++*d.occurrence.generation;
  d.acknowledged = true;
  return {RemoteAckOutcome::Acknowledged, acknowledgement_event(d, source_id, software, now)};
}

std::expected<Event, std::string> mute_alarm(StatusModel& model, std::string_view alarm_id,
                                             std::uint64_t duration_ns,
                                             std::string_view muted_until_utc, std::uint64_t now) {
  FoundDetector found = find_any_detector(model, alarm_id);
  if (!found.detector) return std::unexpected(std::string(kUnknownAlarmId));
  if (duration_ns > kMaxMuteNs) return std::unexpected(std::string(kMuteTooLong));
  if (duration_ns > std::numeric_limits<std::uint64_t>::max() - now)
    return std::unexpected(std::string(kMuteOverflow));
  AlarmDetector& d = *found.detector;
  if (duration_ns == 0) {
    d.mute_until.reset();
    d.muted_until_utc.reset();
  } else {
    d.mute_until = now + duration_ns;
    d.muted_until_utc = std::string(muted_until_utc);
  }
  bump_generation(d.occurrence);
  Event event = build_alarm_event(d, found.source_id, duration_ns == 0 ? kUnmuteKind : kMuteKind,
                                  std::nullopt, now, kMuteUpdated);
  if (found.software) stamp_software_context(*found.software, std::span<Event>(&event, 1));
  return event;
}

}  // namespace model
