// Audio-quality settings and detector thresholds: readers over the strict record layer and the
// compact and indented writers. The writers emit every member, so the compact text is the same
// for equal records and digests over it are stable.
#include "config/thresholds.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace config {

std::expected<AudioQualityConfig, common::JsonReadError> read_audio_quality(
    const common::JsonNode& n) {
  return common::read_json_node<AudioQualityConfig>(n);
}

std::expected<AudioQualityConfig, std::string> read_monitor_settings(const nlohmann::json& value) {
  return common::read_json_value<AudioQualityConfig>(value);
}

std::expected<std::vector<ThresholdGroup>, common::JsonReadError> read_threshold_groups(
    const common::JsonNode& n) {
  return common::read_json_node<std::vector<ThresholdGroup>>(n);
}

std::expected<DetectorThresholds, common::JsonReadError> read_detector_thresholds(
    const common::JsonNode& n) {
  return common::read_json_node<DetectorThresholds>(n);
}

std::expected<AnalysisStandard, std::string> match_analysis_standard(std::string_view name) {
  if (auto standard = common::enum_from_word<AnalysisStandard>(name)) return *standard;
  common::JsonNode at;
  return std::unexpected(
      common::unknown_variant(at, name, common::EnumWords<AnalysisStandard>::words)
          .error()
          .message);
}

bool audio_quality_is_default(const AudioQualityConfig& s) {
  const AudioQualityConfig d;
  return s.enabled == d.enabled && s.standard == d.standard && s.source_ids.empty() &&
         s.loops_enabled == d.loops_enabled && s.alarms_enabled == d.alarms_enabled &&
         s.loudness_alarms_enabled == d.loudness_alarms_enabled &&
         s.peak_alarms_enabled == d.peak_alarms_enabled &&
         s.channel_alarms_enabled == d.channel_alarms_enabled &&
         s.repeat_alarms_enabled == d.repeat_alarms_enabled &&
         s.loudness_low_lufs == d.loudness_low_lufs &&
         s.loudness_high_lufs == d.loudness_high_lufs && s.true_peak_dbtp == d.true_peak_dbtp &&
         s.imbalance_db == d.imbalance_db && s.phase_correlation == d.phase_correlation &&
         s.raise_ms == d.raise_ms && s.clear_ms == d.clear_ms && s.floor_dbfs == d.floor_dbfs;
}

bool threshold_groups_equal(std::span<const ThresholdGroup> a, std::span<const ThresholdGroup> b) {
  return std::ranges::equal(a, b);
}

void write_audio_quality(common::JsonWriter& w, const AudioQualityConfig& settings) {
  common::write_record(w, settings);
}

void write_audio_quality_member(common::JsonWriter& w, const AudioQualityConfig& settings) {
  w.key("audio_quality");
  write_audio_quality(w, settings);
}

void write_detector_thresholds(common::JsonWriter& w, const DetectorThresholds& thresholds) {
  common::write_record(w, thresholds);
}

void write_threshold_groups(common::JsonWriter& w, std::span<const ThresholdGroup> groups) {
  w.begin_array();
  for (const ThresholdGroup& group : groups) common::write_record(w, group);
  w.end_array();
}

nlohmann::json monitor_settings_to_value(const AudioQualityConfig& settings) {
  nlohmann::json value = common::to_json_value(settings);
  value.erase("standard");
  return value;
}

void write_threshold_groups_indented(common::JsonWriter& w,
                                     std::span<const ThresholdGroup> groups) {
  w.key("thresholds");
  write_threshold_groups(w, groups);
}

void write_audio_quality_indented(common::JsonWriter& w, const AudioQualityConfig& settings) {
  if (audio_quality_is_default(settings)) return;
  write_audio_quality_member(w, settings);
}

}  // namespace config
