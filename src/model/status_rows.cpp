// Status payload rows. References are digests over the node's identity, so two nodes never
// send the same reference for the same source or alarm ID.
#include "model/status_rows.hpp"

#include <algorithm>
#include <tuple>

#include "archive_fleet/reference.hpp"
#include "common/json.hpp"
#include "common/programme.hpp"
#include "model/snapshot.hpp"
#include "model/view.hpp"
#include "notifications/event.hpp"

namespace model {
namespace {

constexpr std::string_view kProgrammeReferenceLabel = "programme";
constexpr std::string_view kAlarmRowReferenceLabel = "alarm";
constexpr std::string_view kSoftwareSourceLabel = "software_audio";
constexpr std::string_view kSoftwareContextLabel = "software_context";

std::uint8_t row_importance(const store::Alarm& row) {
  if (row.active) return row.acknowledged ? 1 : 0;
  return row.state == store::AlarmState::PendingRaise ? 2 : 3;
}

// (importance, alarm_ref), the reference compared as unsigned bytes.
bool ranks_before(const store::Alarm& a, const store::Alarm& b) {
  const std::uint8_t ia = row_importance(a);
  const std::uint8_t ib = row_importance(b);
  if (ia != ib) return ia < ib;
  return std::string_view(a.alarm_ref) < std::string_view(b.alarm_ref);
}

store::AlarmState row_state(DetectorState state) {
  switch (state) {
    case DetectorState::Inactive:
      return store::AlarmState::Inactive;
    case DetectorState::PendingRaise:
      return store::AlarmState::PendingRaise;
    case DetectorState::Active:
      return store::AlarmState::Active;
    case DetectorState::PendingClear:
      return store::AlarmState::PendingClear;
    default:
      return store::AlarmState::Disabled;
  }
}

}  // namespace

store::AlarmKind alarm_kind_code(std::string_view kind) {
  if (kind == "unknown") return store::AlarmKind::Unknown;
  return common::enum_from_word<store::AlarmKind>(kind).value_or(store::AlarmKind::Unknown);
}

store::Alarm build_alarm_row(const DetectorRow& row, std::string_view node_identity,
                             std::string_view source_ref, std::uint64_t now,
                             bool observed_for_row) {
  store::Alarm alarm;
  alarm.source_ref = std::string(source_ref);
  if (row.programme != nullptr) {
    std::string programme;
    programme.reserve(128);
    common::write_programme_json(programme, *row.programme);
    alarm.programme_ref = archive_fleet::monitoring_reference_digest(
        node_identity, kProgrammeReferenceLabel, {source_ref, programme});
  }
  alarm.alarm_ref = archive_fleet::monitoring_reference_digest(
      node_identity, kAlarmRowReferenceLabel, {source_ref, row.alarm_id});
  alarm.kind = alarm_kind_code(row.kind);
  alarm.state = row_state(row.state);
  alarm.active = row.active();
  alarm.acknowledged = row.acknowledged;
  alarm.muted = row.mute_until && now < *row.mute_until;
  alarm.observation_valid_at_sample = observed_for_row && row.observed;
  if (row.channel) alarm.channel = static_cast<std::uint16_t>(*row.channel & 0xFFFF);
  return alarm;
}

void push_alarm_row(std::vector<store::Alarm>& alarms, store::Alarm row) {
  // The list is kept sorted, so inserting after every row of an equal or smaller key is the
  // stable sort of the appended row.
  auto at = std::upper_bound(alarms.begin(), alarms.end(), row, ranks_before);
  alarms.insert(at, std::move(row));
  if (alarms.size() > kStatusAlarmRows) alarms.resize(kStatusAlarmRows);
}

void serialize_media_descriptor(const store::SoftwareEventContext& context,
                                std::optional<std::uint64_t> observation_ns, std::string& out) {
  store::SoftwareEventContext copy = context;
  copy.observation_ns = observation_ns;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  notifications::write_software_event_context(w, copy);
}

store::Source build_software_source_row(const SoftwareSource& source,
                                        std::string_view node_identity, std::uint64_t now) {
  store::SoftwareAudioSource row;
  row.source_ref = archive_fleet::monitoring_reference_digest(node_identity, kSoftwareSourceLabel,
                                                              {source.source_id});
  if (source.context) {
    std::string context;
    context.reserve(128);
    serialize_media_descriptor(*source.context, source.observation_ns, context);
    row.context_ref = archive_fleet::monitoring_reference_digest(
        node_identity, kSoftwareContextLabel, {row.source_ref, context});
  }
  row.observation_valid_at_sample = software_observation_current(source, now);
  row.observation_age_ms = mark_age_ms(source.observation_ns, now);
  return store::Source{std::move(row)};
}

}  // namespace model
