// Alarm restore. A restored detector is active with a new occurrence drawn at once, so
// acknowledgements and remote controls of the old episode never reach the new one; its
// acknowledgement survives only as the document recorded it.
#include "model/restore.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/record.hpp"
#include "config/thresholds.hpp"
#include "model/channel_thresholds.hpp"
#include "model/software_evidence.hpp"
#include "store/thresholds.hpp"

namespace model {
namespace {

using nlohmann::json;

constexpr std::string_view kNativeRestoreMessage =
    "unresolved alarm restored; observation continuity and prior mute expiry are unknown";
constexpr std::string_view kSoftwareRestoreMessage =
    "unresolved HTTP alarm restored; observations and prior mute expiry unknown";
constexpr std::string_view kSoftwareScopeUnobserved = "restored HTTP scope is unobserved";
constexpr std::string_view kAlarmRestoredKind = "alarm_restored";
constexpr std::uint64_t kRestoredRepeatMinMs = 2'000;
constexpr std::uint64_t kRestoredRepeatMaxMs = 120'000;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool is_raised_word(const json* state) {
  return is_text(state, "active") || is_text(state, "pending_clear");
}

void restore_detector(AlarmDetector& detector, const json& element, std::string_view source_id,
                      std::uint64_t now, std::string_view message, std::vector<Event>& events) {
  detector.state = DetectorState::Active;
  restart_occurrence(detector);
  const json* acknowledged = member(element, "acknowledged");
  detector.acknowledged =
      acknowledged != nullptr && acknowledged->is_boolean() && acknowledged->get<bool>();
  detector.observed = false;
  detector.hold_started_at.reset();
  detector.hold_valid_ns = 0;
  detector.mute_until.reset();
  detector.muted_until_utc.reset();
  events.push_back(
      build_alarm_event(detector, source_id, kAlarmRestoredKind, std::nullopt, now, message));
}

// The raised alarms of one persisted element, for the detectors `find` gives.
template <class Find>
void restore_alarm_list(const json& element, Find&& find, std::string_view source_id,
                        std::uint64_t now, std::string_view message, std::vector<Event>& events) {
  const json* alarms = member(element, "alarms");
  if (alarms == nullptr || !alarms->is_array()) return;
  for (const json& alarm : *alarms) {
    if (!is_raised_word(member(alarm, "state"))) continue;
    const json* id = member(alarm, "id");
    if (id == nullptr || !id->is_string()) continue;
    AlarmDetector* detector = find(id->get_ref<const std::string&>());
    if (detector == nullptr || detector->state == DetectorState::Disabled) continue;
    restore_detector(*detector, alarm, source_id, now, message, events);
  }
}

std::string_view kind_word(config::HttpAudioKind kind) {
  return kind == config::HttpAudioKind::HttpMp3 ? "http_mp3" : "http_ogg_opus";
}

std::string_view profile_word(config::HttpAudioProfile profile) {
  return profile == config::HttpAudioProfile::Mpeg1Layer3Mono44k1Or48kV1
             ? "mpeg1_layer3_44k1_or_48k_mono_stereo_v1"
             : "stereo_48k_20ms_v1";
}

bool same_thresholds(const json* stored, const std::vector<ChannelThresholds>& current) {
  if (stored == nullptr) return false;
  auto list = store::read_channel_thresholds_list(*stored);
  if (!list || list->size() != current.size()) return false;
  for (std::size_t i = 0; i < current.size(); ++i)
    if (!channel_thresholds_equal((*list)[i], current[i])) return false;
  return true;
}

// The persisted element of a software source, when it still describes the source as it is.
const json* matching_software_element(const json& document, const SoftwareSource& source) {
  const json* list = member(document, "software_sources");
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const json& element : *list) {
    if (!is_text(member(element, "source_id"), source.source_id) ||
        !is_text(member(element, "kind"), kind_word(source.kind)) ||
        !is_text(member(element, "profile"), profile_word(source.profile)))
      continue;
    const json* policy = member(element, "quality_policy");
    if (policy == nullptr ||
        *policy != config::monitor_settings_to_value(source.applied_settings) ||
        !is_text(member(element, "source_definition_sha256"), source.definition_digest) ||
        !same_thresholds(member(element, "thresholds"), source.thresholds))
      return nullptr;
    return &element;
  }
  return nullptr;
}

void restore_programme_periods(NativeSourceModel& source, const json& element) {
  const json* quality = member(element, "programme_quality");
  if (quality == nullptr || !quality->is_array()) return;
  for (auto& [key, programme] : source.programmes) {
    for (const json& entry : *quality) {
      const json* identity = member(entry, "programme");
      if (identity == nullptr) continue;
      auto parsed = common::read_json_value<common::ProgrammeIdentity>(*identity);
      if (!parsed || *parsed != programme.programme) continue;
      programme.repeated_content.repeat_period_ms =
          restored_repeat_period(member(entry, "repeat_period_ms"));
      break;
    }
  }
}

}  // namespace

std::uint64_t restored_repeat_period(const json* value) {
  // A parsed document holds non-negative integers as unsigned; a built one may hold them signed.
  if (value == nullptr || !value->is_number_integer()) return kDefaultRepeatPeriodMs;
  if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return kDefaultRepeatPeriodMs;
  const auto period = value->get<std::uint64_t>();
  if (period >= kRestoredRepeatMinMs && period <= kRestoredRepeatMaxMs) return period;
  return kDefaultRepeatPeriodMs;
}

std::vector<Event> restore_software_alarms(StatusModel& model, const json& document,
                                           std::uint64_t now) {
  std::vector<Event> events;
  for (auto& [id, source] : model.software_sources) {
    const json* element = matching_software_element(document, source);
    if (element == nullptr) continue;
    std::vector<Event> interrupted =
        interrupt_software_source(source, now, kSoftwareScopeUnobserved);
    events.insert(events.end(), std::make_move_iterator(interrupted.begin()),
                  std::make_move_iterator(interrupted.end()));
    source.repeated_content.repeat_period_ms =
        restored_repeat_period(member(*element, "quality_repeat_period_ms"));
    const std::size_t first = events.size();
    restore_alarm_list(
        *element,
        [&](std::string_view alarm_id) -> AlarmDetector* {
          for (AlarmDetector& d : source.detectors)
            if (d.alarm_id == alarm_id) return &d;
          return nullptr;
        },
        source.source_id, now, kSoftwareRestoreMessage, events);
    stamp_software_context(source, std::span<Event>(events).subspan(first));
  }
  return events;
}

std::vector<Event> restore_alarms(StatusModel& model, const json& document, std::uint64_t now) {
  std::vector<Event> events = restore_software_alarms(model, document, now);
  const json* sources = member(document, "sources");
  if (sources == nullptr || !sources->is_array()) return events;
  for (const json& element : *sources) {
    const json* id = member(element, "source_id");
    if (id == nullptr || !id->is_string()) continue;
    auto it = model.native_sources.find(id->get_ref<const std::string&>());
    if (it == model.native_sources.end() || !it->second.monitoring_enabled) continue;
    NativeSourceModel& source = it->second;
    source.repeated_content.repeat_period_ms =
        restored_repeat_period(member(element, "quality_repeat_period_ms"));
    restore_programme_periods(source, element);
    const std::size_t before = events.size();
    restore_alarm_list(
        element, [&](std::string_view alarm_id) { return find_native_detector(source, alarm_id); },
        source.source_id, now, kNativeRestoreMessage, events);
    if (events.size() != before) source.restored = true;
  }
  return events;
}

}  // namespace model
