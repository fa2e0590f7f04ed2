// The live measurement of one source (or of one programme inside it): the analysis slice step
// that feeds the meter and accumulates the statistics of the current 100 ms window, the levels
// of each completed window, the loudness measurement built from that state at publication, and
// the shared quality-state record. A SourceAnalysis belongs to the one thread that holds the
// source; nothing here takes a lock, and memory is allocated only when an analysis starts
// (meter, key copies), for the delay line on first use and for each completed window's levels.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio_monitor/peak_only.hpp"
#include "audio_monitor/repeated.hpp"
#include "audio_monitor/samples.hpp"
#include "common/json.hpp"
#include "config/thresholds.hpp"

namespace audio_monitor {

using LoudnessStandard = config::AnalysisStandard;

// Layout codes of a slice's declaration: the seven layouts, 255 undeclared.
inline constexpr std::uint8_t kUndeclaredLayout = 255;

// Static texts of the slice step.
inline constexpr std::string_view kInvalidAnalysisPcm = "invalid or unavailable analysis PCM";
inline constexpr std::string_view kSliceCrossesBoundary =
    "analysis slice crosses observation boundary";
inline constexpr std::string_view kCannotInitializeAnalysis = "cannot initialize analysis";
inline constexpr std::string_view kInvalidChannelMap = "invalid declared channel map";
inline constexpr std::string_view kAnalysisProcessingFailed = "audio analysis processing failed";
inline constexpr std::string_view kPeakProcessingFailed = "peak processing failed";
inline constexpr std::string_view kAnalysisDurationOverflow = "analysis duration overflow";

struct ObservationLevels {
  std::optional<double> correlation;
  std::optional<double> imbalance_db;
  std::optional<double> window_level;
  std::vector<std::optional<double>> window_sample_peaks;
  std::vector<std::optional<double>> rms_dbfs;
  double difference_ratio = 0.0;
  bool tone_like = true;
};

struct PredictorSums {
  std::array<double, kMaxMeterChannels> saa{}, sab{}, sbb{}, sa{}, sb{};
};

struct ObservationAccumulator {
  std::vector<std::array<double, kMaxMeterChannels>> delay_line;  // 2L rows once used
  std::uint64_t frames = 0;
  std::uint64_t lag = 48;
  std::array<double, kMaxMeterChannels> sum{}, sum_squares{}, peak{};
  double cross_product = 0.0;
  std::array<double, kMaxMeterChannels> previous1{}, previous2{};
  PredictorSums lag1, lag_l;
  std::array<double, kMaxMeterChannels> difference_energy{};

  // Zeroes every sum, peak and previous sample; the delay line keeps its storage.
  void clear_window();
};

struct AnalysisKey {
  std::string engine_run_key;
  std::optional<std::vector<std::uint64_t>> selection;
  std::uint64_t pcm_epoch = 0;
  std::uint64_t analysed_channels = 0;
  std::uint64_t slice_channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint8_t width_flag = 0;
  LoudnessStandard standard = LoudnessStandard::Bs1770;
  std::uint8_t layout = kUndeclaredLayout;  // resolved
};

struct SourceAnalysis {
  std::optional<std::uint64_t> expected_next_start_frame;
  std::optional<std::uint64_t> last_following_sequence;
  std::optional<std::uint64_t> last_observed_ns;
  std::optional<ObservationLevels> levels;
  AnalysisMeter meter;
  std::vector<double> block_true_peaks;
  ObservationAccumulator accumulator;
  std::optional<AnalysisKey> key;
  std::uint64_t analysed_frames = 0;
  RepeatedContentDetector repeated;
};

// The layout the analysis of d channels uses: the declared one, else mono for 1 and stereo for
// 2 channels, else undeclared.
std::uint8_t resolve_layout(std::uint8_t declared, std::uint64_t analysed_channels);

// Back to unconfigured: continuity cleared, no levels, no meter, no block peaks, the window
// zeroed with lag 48, no key, 0 frames. The repeated-content detector is the caller's.
void reset_analysis(SourceAnalysis& state);

// One slice: true when it (re)started the analysis (the caller then advances its analysis
// epoch and resets the repeated-content detector), else one of the static texts above.
std::expected<bool, std::string_view> analyze_slice(
    SourceAnalysis& state, const PcmSlice& slice, std::uint8_t declared_layout,
    LoudnessStandard standard, std::optional<std::span<const std::uint64_t>> selection,
    rtc::OwnerStageTimings* timings = nullptr);

// The levels of a window of accumulator.frames frames over d channels; q is the quantisation
// step (2^-15 for 16-bit, 2^-23 for 24-bit).
ObservationLevels compute_levels(const ObservationAccumulator& acc, std::uint64_t d, double q);

// ---------------------------------------------------------------------------------------
// Loudness measurement

struct LoudnessReference {
  double target_loudness = 0.0;
  double tolerance_lu = 0.0;
  double true_peak_ceiling_dbtp = 0.0;
  std::optional<double> integrated_deviation_lu;
  std::string target_state;
  std::string true_peak_state;
  std::string scope;
};

inline constexpr std::string_view kIntegrationScope =
    "current_contiguous_valid_pcm_only_reset_on_gap_epoch_or_layout_change";
inline constexpr std::string_view kReferenceScope =
    "Current contiguous programme audio; not completed-programme conformance. Dialogue "
    "selection is not performed; custom alarm thresholds are independent.";
inline constexpr std::string_view kPeakOnlyLayoutName = "undeclared_multichannel_peak_only";

struct LoudnessMeasurement {
  std::optional<double> momentary_lufs;
  std::optional<double> short_term_lufs;
  std::optional<double> integrated_lufs;
  std::optional<double> loudness_range_lu;
  std::optional<double> correlation;
  std::optional<double> imbalance_db;
  std::optional<LoudnessReference> reference;
  std::string continuous_frames;
  std::vector<std::optional<double>> sample_peak_dbfs;
  std::vector<std::optional<double>> true_peak_dbtp;
  std::vector<std::optional<double>> block_true_peak_dbtp;
  std::vector<std::optional<double>> rms_dbfs;
  std::string layout;
  std::string loudness_unit;
  std::string loudness_state;
  std::string integration_scope;
  std::uint32_t sample_rate = 0;
  LoudnessStandard standard = LoudnessStandard::Bs1770;
};

// The measurement of the current state, or nothing while unconfigured. Clears the block true
// peaks.
std::optional<LoudnessMeasurement> measure_loudness(SourceAnalysis& state);

// Whether standard and reference agree: none for "bs1770", else the standard's own constants,
// known state words, a finite deviation when present and the fixed scope text.
bool check_loudness_reference(LoudnessStandard standard,
                              const std::optional<LoudnessReference>& reference);

// A level in dB of a linear peak (10 log10 of its square), when that square is positive and
// finite and the level is a valid meter value (finite, not below -160).
std::optional<double> peak_level_db(double linear);

// ---------------------------------------------------------------------------------------
// The shared audio quality state

enum class QualityAvailability : std::uint8_t {
  Measured,
  BelowFloor,
  WarmingUp,
  Unsupported,
  UnavailableOrBelowFloor,
};

struct AudioQualityState {
  QualityAvailability state = QualityAvailability::Measured;
  std::optional<double> value;
};

std::string_view quality_availability_text(QualityAvailability state);

// Writes the member key as {"availability": text, "value": number or null}; the writer places
// the comma.
void write_quality_state_field(common::JsonWriter& w, std::string_view key,
                               const AudioQualityState& state);

}  // namespace audio_monitor
