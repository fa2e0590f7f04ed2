// The analysis meters of a source: the full loudness meter (EBU R 128 / ITU-R BS.1770-4 with
// sample and true peak) and the peak-only meter of a source without a channel layout. Both are
// states of the one loudness library, so both run the same true-peak interpolator; the peak-only
// one has every channel outside the loudness sum. A meter belongs to one source's analysis and
// is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>

#include <ebur128.h>

#include "common/programme.hpp"

namespace audio_monitor {

inline constexpr std::uint64_t kMaxMeterChannels = 64;

// The library's error codes that the peak queries answer.
enum class MeterError : std::uint8_t { InvalidMode, InvalidChannel, Refused };

struct Ebur128Deleter {
  void operator()(ebur128_state* state) const;
};
using Ebur128Handle = std::unique_ptr<ebur128_state, Ebur128Deleter>;

// What the meter kinds share: the library state and the peaks of the last feed call (the
// largest of the pieces a slice was fed in).
class MeterBase {
 public:
  std::uint32_t channels() const { return channels_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  ebur128_state* state() const { return state_.get(); }
  // Per-call peaks, linear, of the last call that had frames.
  double last_sample_peak(std::uint32_t c) const { return last_sample_peak_[c]; }
  double last_true_peak(std::uint32_t c) const { return last_true_peak_[c]; }
  // Begins a feed call: the per-call peaks restart at 0.
  void clear_call_peaks();
  // Adds interleaved frames (values in [-1, 1)) and raises the per-call peaks. False when the
  // library refuses them.
  bool add_frames(const float* interleaved, std::size_t frames);

 protected:
  MeterBase() = default;
  Ebur128Handle state_;
  std::uint32_t channels_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::array<double, kMaxMeterChannels> last_sample_peak_{};
  std::array<double, kMaxMeterChannels> last_true_peak_{};
};

// Sample and true peak only (a source with no layout and neither 1 nor 2 channels).
class PeakOnlyMeter : public MeterBase {
 public:
  std::uint64_t frames_per_100ms() const { return frames_per_100ms_; }
  std::uint64_t frames_left_in_block() const { return frames_left_in_block_; }
  // Advances the block position by frames (first block 400 ms, later ones 100 ms); the
  // chunking never changes a result.
  void advance_blocks(std::uint64_t frames);

 private:
  friend std::expected<PeakOnlyMeter, MeterError> new_peak_only_meter(std::uint32_t, std::uint32_t);
  std::uint64_t frames_per_100ms_ = 0;
  std::uint64_t frames_left_in_block_ = 0;
};

// Loudness with all seven modes and the layout's channel roles.
class LoudnessMeter : public MeterBase {
 private:
  friend std::expected<LoudnessMeter, MeterError> new_loudness_meter(std::uint32_t, std::uint32_t);
};

using AnalysisMeter = std::variant<std::monostate, PeakOnlyMeter, LoudnessMeter>;

// Refused for a rate below 16 or above 2822400 Hz, or channels outside 1..64.
std::expected<PeakOnlyMeter, MeterError> new_peak_only_meter(std::uint32_t channels,
                                                             std::uint32_t sample_rate);
std::expected<LoudnessMeter, MeterError> new_loudness_meter(std::uint32_t channels,
                                                            std::uint32_t sample_rate);
// Gives reader channel k the k-th role of the layout's row (1.41 for surrounds, the fourth
// channel of 5.1 and 7.1 outside the loudness sum). False when the meter refuses a role or the
// channel counts differ.
bool set_layout_roles(LoudnessMeter& meter, common::ChannelLayout layout);

const MeterBase* meter_base(const AnalysisMeter& meter);
MeterBase* meter_base(AnalysisMeter& meter);

namespace peak_only {
// The larger of the last call's true peak and sample peak, linear.
std::expected<double, MeterError> prev_true_peak(const AnalysisMeter& meter, std::uint32_t channel);
// The larger of the true peak and the sample peak since creation, linear.
std::expected<double, MeterError> true_peak(const AnalysisMeter& meter, std::uint32_t channel);
// The sample peak since creation, linear.
std::expected<double, MeterError> sample_peak(const AnalysisMeter& meter, std::uint32_t channel);
}  // namespace peak_only

}  // namespace audio_monitor
