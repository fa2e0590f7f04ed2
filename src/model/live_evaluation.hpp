// Live-analysis evaluation: one analysis window of audio analysis (loudness, true peak, channel
// levels, phase, imbalance and the repeated-content verdict) becomes one hold window per
// live-analysis detector of a source or programme, applied with the common hold step, so these
// alarms have the same holds, occurrences and events as every other. Events of a detector's
// hold carry a measurement suffix. Runs under the owner of the status model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/status.hpp"

namespace model {

// One analysis window as audio analysis hands it over.
struct LiveAnalysisWindow {
  std::string epoch_identity;
  std::uint64_t window_index = 0;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  std::string status;               // the repeated-content verdict
  std::optional<double> period_ms;  // the verdict's candidate period, as the record holds it
  std::optional<double> short_term_loudness;  // absent when not valid
  std::string loudness_unit = "LUFS";
  std::vector<std::optional<double>> true_peaks;      // per channel, dBTP
  std::vector<std::optional<double>> channel_levels;  // per channel, dBFS
  std::optional<double> lowest_level;
  std::optional<double> highest_level;
  std::optional<double> phase_correlation;
  std::optional<double> imbalance_db;
  std::uint64_t missing_or_silent_frames = 0;
  std::string observed_frames = "0";  // decimal text
  std::uint32_t sample_rate = 0;
};

// The verdicts of repeated-content detection.
inline constexpr std::string_view kVerdictSuspected = "suspected_exact_repeated_content";
inline constexpr std::string_view kVerdictNoRepeat = "no_qualified_repeat_observed";
inline constexpr std::string_view kVerdictExcluded = "excluded_silence_dc_or_tone_like";
inline constexpr std::string_view kVerdictBelowFloor = "below_measurement_floor_or_silence";

// sample_rate × max(3 × repeat period, 10000 ms) / 1000 frames, saturating.
std::uint64_t repeat_candidate_frames(std::uint32_t sample_rate, std::uint64_t repeat_period_ms);

// Evaluates one window over the seven live-analysis detectors of one source or programme
// (kind order); a window seen already changes nothing. Appends the events.
void evaluate_live_analysis(std::string_view source_id, std::span<AlarmDetector> detectors,
                            RepeatedContentState& state, const LiveAnalysisSettings& settings,
                            const LiveAnalysisWindow& window, std::uint64_t now,
                            std::vector<Event>& events);

}  // namespace model
