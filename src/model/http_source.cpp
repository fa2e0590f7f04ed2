// HTTP source alarm records. Every event is stamped with the context of the record it came
// from; a replaced record's retirements carry the old record's context.
#include "model/http_source.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/ids.hpp"
#include "model/channel_thresholds.hpp"
#include "model/live_settings.hpp"
#include "model/software_evidence.hpp"
#include "model/software_thresholds.hpp"
#include "notifications/detectors.hpp"

namespace model {
namespace {

// Fixed sentences.
constexpr std::string_view kThresholdCount =
    "HTTP alarm thresholds must contain two maximum-profile channels";
constexpr std::string_view kHttpRetired =
    "HTTP source retired administratively; no measured recovery";
constexpr std::string_view kHttpReplaced =
    "HTTP source or observation policy retired administratively; no measured recovery";
constexpr std::string_view kHttpEnabled = "HTTP detector enabled; awaiting observations";
constexpr std::string_view kHttpDisabled =
    "HTTP detector disabled administratively; no measured recovery";
constexpr std::string_view kHttpPolicyChanged = "HTTP alarm policy changed";

std::vector<Event> retire_software_record(SoftwareSource& record, std::uint64_t now,
                                          std::string_view message) {
  std::vector<Event> events;
  for (AlarmDetector& d : record.detectors)
    retire_detector(d, record.source_id, now, message, events);
  stamp_software_context(record, events);
  return events;
}

bool record_unchanged(const SoftwareSource& record, const config::HttpAudioSourceConfig& decl,
                      std::string_view digest, std::span<const ChannelThresholds> thresholds,
                      const LiveAnalysisSettings& effective) {
  if (record.source_id != decl.source_id || record.kind != decl.kind ||
      record.profile != decl.profile || record.definition_digest != digest)
    return false;
  if (record.thresholds.size() != thresholds.size()) return false;
  for (std::size_t i = 0; i < thresholds.size(); ++i)
    if (!channel_thresholds_equal(record.thresholds[i], thresholds[i])) return false;
  return live_settings_equal(record.applied_settings, effective);
}

SoftwareSource new_software_record(const config::HttpAudioSourceConfig& decl, std::string digest,
                                   std::span<const ChannelThresholds> thresholds,
                                   const LiveAnalysisSettings& effective,
                                   const std::shared_ptr<OccurrenceCounter>& counter) {
  SoftwareSource record;
  record.source_id = decl.source_id;
  record.label = decl.label;
  record.definition_digest = std::move(digest);
  record.kind = decl.kind;
  record.profile = decl.profile;
  record.thresholds.assign(thresholds.begin(), thresholds.end());
  record.applied_settings = effective;
  record.detectors.reserve(kSoftwareChannelDetectors + kLiveAnalysisKinds.size());
  for (std::uint64_t channel = 1; channel <= kSoftwareChannels; ++channel)
    notifications::append_channel_detectors(record.detectors, decl.source_id, counter, channel);
  for (AlarmDetector& d : new_live_detectors(decl.source_id, counter))
    record.detectors.push_back(std::move(d));
  return record;
}

bool software_detector_enabled(const SoftwareSource& record, const AlarmDetector& d,
                               const LiveAnalysisSettings& effective) {
  if (!effective.enabled) return false;
  if (d.kind == AlarmKind::Silence || d.kind == AlarmKind::NearFullScale) {
    if (!d.channel || *d.channel < 1 || *d.channel > kSoftwareChannels ||
        *d.channel > record.thresholds.size())
      construction_fault("HTTP channel detector without channel 1 or 2");
    const ChannelThresholds& t = record.thresholds[*d.channel - 1];
    return d.kind == AlarmKind::Silence ? t.silence_enabled : t.near_full_scale_enabled;
  }
  return live_detector_enabled(effective, d.kind, kSoftwareChannels, false);
}

const nlohmann::json* text_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::string http_declaration_digest(const config::HttpAudioSourceConfig& declaration) {
  return common::sha256_hex(config::http_audio_source_text(declaration));
}

std::vector<Event> retire_http_source(StatusModel& model, std::string_view source_id,
                                      std::uint64_t now) {
  auto found = model.software_sources.find(std::string(source_id));
  if (found == model.software_sources.end()) return {};
  SoftwareSource record = std::move(found->second);
  model.software_sources.erase(found);
  return retire_software_record(record, now, kHttpRetired);
}

std::expected<std::vector<Event>, std::string> apply_http_source(
    StatusModel& model, const std::optional<config::HttpAudioSourceConfig>& declaration,
    std::span<const ChannelThresholds> thresholds, const LiveAnalysisSettings& settings,
    std::uint64_t now) {
  if (declaration && thresholds.size() != kSoftwareChannels)
    return std::unexpected(std::string(kThresholdCount));
  for (const ChannelThresholds& t : thresholds) {
    if (auto valid = validate_detector_thresholds(t); !valid)
      return std::unexpected(std::move(valid.error()));
  }
  std::vector<Event> events;
  if (!declaration) {
    std::vector<std::string> ids;
    for (const auto& [id, record] : model.software_sources) ids.push_back(id);
    for (const std::string& id : ids) {
      for (Event& e : retire_http_source(model, id, now)) events.push_back(std::move(e));
    }
    return events;
  }

  const config::HttpAudioSourceConfig& decl = *declaration;
  const LiveAnalysisSettings effective = settings_for_source(settings, decl.source_id);
  std::string digest = http_declaration_digest(decl);
  auto found = model.software_sources.find(decl.source_id);
  if (found != model.software_sources.end() &&
      !record_unchanged(found->second, decl, digest, thresholds, effective)) {
    SoftwareSource old = std::move(found->second);
    model.software_sources.erase(found);
    events = retire_software_record(old, now, kHttpReplaced);
    found = model.software_sources.end();
  }
  if (found == model.software_sources.end()) {
    found = model.software_sources
                .emplace(decl.source_id, new_software_record(decl, std::move(digest), thresholds,
                                                             effective, model.occurrence_counter))
                .first;
  }
  SoftwareSource& record = found->second;

  const std::size_t first = events.size();
  for (AlarmDetector& d : record.detectors) {
    const bool enabled = software_detector_enabled(record, d, effective);
    if (enabled && d.state == DetectorState::Disabled) {
      d.state = DetectorState::Inactive;
      d.occurrence = AlarmOccurrence::of(AlarmOccurrence::Form::None);
      d.acknowledged = false;
      events.push_back(build_alarm_event(d, record.source_id, alarm_kind_text(d.kind),
                                         DetectorState::Disabled, now, kHttpEnabled));
    } else if (!enabled && d.state != DetectorState::Disabled) {
      retire_detector(d, record.source_id, now, kHttpDisabled, events);
    }
  }
  stamp_software_context(record, std::span<Event>(events).subspan(first));
  if (events.size() > first) {
    for (Event& e : interrupt_software_source(record, now, kHttpPolicyChanged))
      events.push_back(std::move(e));
  }
  return events;
}

void retain_known_alarms(nlohmann::json& alarms, const AlarmFilter& accepts,
                         std::uint64_t instant) {
  if (!alarms.is_array()) return;
  auto& elements = alarms.get_ref<nlohmann::json::array_t&>();
  const auto known = [&](const nlohmann::json& alarm) {
    const nlohmann::json* id = alarm.is_object() ? text_member(alarm, "id") : nullptr;
    return id && accepts && accepts(id->get_ref<const std::string&>(), instant);
  };
  // Keeps the accepted elements in place, closing up the gaps; the rest is dropped at the end.
  elements.erase(std::remove_if(elements.begin(), elements.end(),
                                [&](const nlohmann::json& alarm) { return !known(alarm); }),
                 elements.end());
}

bool filter_persisted_http_source(const HttpRestoreContext& context, nlohmann::json& record) {
  if (!record.is_object()) return false;
  const nlohmann::json* id = text_member(record, "source_id");
  if (!id) return false;
  const auto& source_id = id->get_ref<const std::string&>();
  const auto configured =
      std::ranges::find(context.http_sources, source_id, &config::HttpAudioSourceConfig::source_id);
  if (configured == context.http_sources.end()) return false;
  const nlohmann::json* kind = text_member(record, "kind");
  if (!kind || kind->get_ref<const std::string&>() != common::enum_word(configured->kind))
    return false;
  const nlohmann::json* profile = text_member(record, "profile");
  if (!profile || profile->get_ref<const std::string&>() != common::enum_word(configured->profile))
    return false;
  const nlohmann::json* digest = text_member(record, "source_definition_sha256");
  if (!digest || digest->get_ref<const std::string&>() != http_declaration_digest(*configured))
    return false;

  if (auto alarms = record.find("alarms"); alarms != record.end())
    retain_known_alarms(*alarms, context.alarm_retained, context.document_revision);
  record.erase("observed_identity");
  record["observation_valid"] = false;
  record.erase("quality_repeat_period_ms");
  return true;
}

}  // namespace model
