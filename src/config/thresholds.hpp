// The live audio-analysis settings of the node and the per-channel detector thresholds: their
// records with the defaults the user interface also offers, their strict readers (from JSON text
// and from parsed values; every member optional, null never accepted) and their compact and
// indented writers. Readers check form only; ranges and references to configured sources are
// the configuration validation's. Holds are not converted: milliseconds stay milliseconds
// (audio quality) and nanoseconds stay nanoseconds (detectors).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"

namespace config {

// Loudness reference profile.
enum class AnalysisStandard : std::uint8_t { Bs1770, EbuR128Live, AtscA85 };

struct AudioQualityConfig {
  bool enabled = true;
  AnalysisStandard standard = AnalysisStandard::Bs1770;
  std::vector<std::string> source_ids;  // empty selects all decoded sources
  bool loops_enabled = false;
  bool alarms_enabled = false;
  bool loudness_alarms_enabled = true;
  bool peak_alarms_enabled = true;
  bool channel_alarms_enabled = true;
  bool repeat_alarms_enabled = false;  // opt-in
  double loudness_low_lufs = -35.0;
  double loudness_high_lufs = -16.0;
  double true_peak_dbtp = -1.0;
  double imbalance_db = 6.0;
  double phase_correlation = -0.8;
  std::uint64_t raise_ms = 5000;
  std::uint64_t clear_ms = 2000;
  double floor_dbfs = -60.0;

  // Every member; floating point by numeric equality.
  bool operator==(const AudioQualityConfig&) const = default;
};

// The silence and near-full-scale detectors of a group of channels. Stored documents call the
// same record ChannelThresholds.
struct DetectorThresholds {
  bool silence_enabled = true;
  double silence_raise_dbfs = -60.0;
  double silence_clear_dbfs = -57.0;
  std::uint64_t silence_raise_ns = 10'000'000'000;
  std::uint64_t silence_clear_ns = 2'000'000'000;
  bool near_full_scale_enabled = true;
  double near_full_scale_dbfs = -0.1;
  std::uint64_t near_full_scale_raise_ns = 1'000'000'000;
  std::uint64_t near_full_scale_clear_ns = 2'000'000'000;

  bool operator==(const DetectorThresholds&) const = default;
};

// The detector thresholds of some channels (counted from 1) of one configured source.
struct ThresholdGroup {
  std::string source_id;
  std::vector<std::uint64_t> channels;
  DetectorThresholds thresholds;

  bool operator==(const ThresholdGroup&) const = default;
};

// ---------------------------------------------------------------------------------------
// Readers: object, or positional array of which any tail may be left off.

std::expected<AudioQualityConfig, common::JsonReadError> read_audio_quality(
    const common::JsonNode& n);
// The same rules over a parsed value (keys visited in ascending byte order).
std::expected<AudioQualityConfig, std::string> read_monitor_settings(const nlohmann::json& value);
// A JSON array of groups, in order; null is refused.
std::expected<std::vector<ThresholdGroup>, common::JsonReadError> read_threshold_groups(
    const common::JsonNode& n);
std::expected<DetectorThresholds, common::JsonReadError> read_detector_thresholds(
    const common::JsonNode& n);
// One of "bs1770", "ebu_r128_live", "atsc_a85", compared exactly; otherwise the unknown-variant
// text listing the three.
std::expected<AnalysisStandard, std::string> match_analysis_standard(std::string_view name);

// True when all seventeen members equal the defaults (floating point by numeric equality).
bool audio_quality_is_default(const AudioQualityConfig& settings);

// Same length, and position by position the same source, channels and nine detector thresholds.
bool threshold_groups_equal(std::span<const ThresholdGroup> a, std::span<const ThresholdGroup> b);

// ---------------------------------------------------------------------------------------
// Writers: every member always, in declaration order. A failing sink is kept in the writer's
// status.

void write_audio_quality(common::JsonWriter& w, const AudioQualityConfig& settings);
// "audio_quality": and the record, into the object being written (the writer places the comma).
void write_audio_quality_member(common::JsonWriter& w, const AudioQualityConfig& settings);
void write_detector_thresholds(common::JsonWriter& w, const DetectorThresholds& thresholds);
void write_threshold_groups(common::JsonWriter& w, std::span<const ThresholdGroup> groups);
// The settings as an object value of sixteen members, "standard" left out (the audio-monitor
// policy a software source shows and persists).
nlohmann::json monitor_settings_to_value(const AudioQualityConfig& settings);

// Members of an indented configuration file, into the object being written by an indented
// writer: "thresholds" always, "audio_quality" only when it is not the default record.
void write_threshold_groups_indented(common::JsonWriter& w, std::span<const ThresholdGroup> groups);
void write_audio_quality_indented(common::JsonWriter& w, const AudioQualityConfig& settings);

}  // namespace config

template <>
struct common::EnumWords<config::AnalysisStandard> {
  static constexpr std::string_view name = "AnalysisStandard";
  static constexpr std::array<std::string_view, 3> words{"bs1770", "ebu_r128_live", "atsc_a85"};
};

template <>
struct common::RecordSchema<config::AudioQualityConfig> {
  using A = config::AudioQualityConfig;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "AudioQualityConfig";
  static constexpr auto fields = std::make_tuple(
      common::field<&A::enabled>("enabled", D), common::field<&A::standard>("standard", D),
      common::field<&A::source_ids>("source_ids", D),
      common::field<&A::loops_enabled>("loops_enabled", D),
      common::field<&A::alarms_enabled>("alarms_enabled", D),
      common::field<&A::loudness_alarms_enabled>("loudness_alarms_enabled", D),
      common::field<&A::peak_alarms_enabled>("peak_alarms_enabled", D),
      common::field<&A::channel_alarms_enabled>("channel_alarms_enabled", D),
      common::field<&A::repeat_alarms_enabled>("repeat_alarms_enabled", D),
      common::field<&A::loudness_low_lufs>("loudness_low_lufs", D),
      common::field<&A::loudness_high_lufs>("loudness_high_lufs", D),
      common::field<&A::true_peak_dbtp>("true_peak_dbtp", D),
      common::field<&A::imbalance_db>("imbalance_db", D),
      common::field<&A::phase_correlation>("phase_correlation", D),
      common::field<&A::raise_ms>("raise_ms", D), common::field<&A::clear_ms>("clear_ms", D),
      common::field<&A::floor_dbfs>("floor_dbfs", D));
  static constexpr std::size_t positional_minimum = 0;
};

template <>
struct common::RecordSchema<config::DetectorThresholds> {
  using T = config::DetectorThresholds;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "ChannelThresholds";
  static constexpr auto fields =
      std::make_tuple(common::field<&T::silence_enabled>("silence_enabled", D),
                      common::field<&T::silence_raise_dbfs>("silence_raise_dbfs", D),
                      common::field<&T::silence_clear_dbfs>("silence_clear_dbfs", D),
                      common::field<&T::silence_raise_ns>("silence_raise_ns", D),
                      common::field<&T::silence_clear_ns>("silence_clear_ns", D),
                      common::field<&T::near_full_scale_enabled>("near_full_scale_enabled", D),
                      common::field<&T::near_full_scale_dbfs>("near_full_scale_dbfs", D),
                      common::field<&T::near_full_scale_raise_ns>("near_full_scale_raise_ns", D),
                      common::field<&T::near_full_scale_clear_ns>("near_full_scale_clear_ns", D));
  static constexpr std::size_t positional_minimum = 0;
};

template <>
struct common::RecordSchema<config::ThresholdGroup> {
  static constexpr std::string_view name = "ThresholdGroup";
  static constexpr auto fields =
      std::make_tuple(common::field<&config::ThresholdGroup::source_id>("source_id"),
                      common::field<&config::ThresholdGroup::channels>("channels"),
                      common::field<&config::ThresholdGroup::thresholds>("thresholds"));
};
