// Meters over the loudness library. The library keeps the since-creation peaks itself and
// clears its per-call peaks at every add; a slice fed in pieces therefore gathers its per-call
// peaks here, as the largest of its pieces, so that one slice is one call whatever the pieces.
#include "audio_monitor/peak_only.hpp"

#include <ebur128.h>

#include <algorithm>

namespace audio_monitor {

namespace {

constexpr std::uint32_t kMeterMinRate = 16;
constexpr std::uint32_t kMeterMaxRate = 2822400;

bool meter_arguments_ok(std::uint32_t channels, std::uint32_t rate) {
  return channels >= 1 && channels <= kMaxMeterChannels && rate >= kMeterMinRate &&
         rate <= kMeterMaxRate;
}

MeterError meter_error(int code) {
  if (code == EBUR128_ERROR_INVALID_MODE) return MeterError::InvalidMode;
  if (code == EBUR128_ERROR_INVALID_CHANNEL_INDEX) return MeterError::InvalidChannel;
  return MeterError::Refused;
}

}  // namespace

void Ebur128Deleter::operator()(ebur128_state* state) const {
  ebur128_destroy(&state);
}

void MeterBase::clear_call_peaks() {
  std::fill_n(last_sample_peak_.begin(), channels_, 0.0);
  std::fill_n(last_true_peak_.begin(), channels_, 0.0);
}

bool MeterBase::add_frames(const float* interleaved, std::size_t frames) {
  if (ebur128_add_frames_float(state_.get(), interleaved, frames) != EBUR128_SUCCESS) return false;
  for (std::uint32_t c = 0; c < channels_; ++c) {
    double sample = 0.0;
    double peak = 0.0;
    ebur128_prev_sample_peak(state_.get(), c, &sample);
    ebur128_prev_true_peak(state_.get(), c, &peak);
    last_sample_peak_[c] = std::max(last_sample_peak_[c], sample);
    last_true_peak_[c] = std::max(last_true_peak_[c], peak);
  }
  return true;
}

void PeakOnlyMeter::advance_blocks(std::uint64_t frames) {
  while (frames > 0) {
    const std::uint64_t chunk = std::min(frames, frames_left_in_block_);
    frames -= chunk;
    frames_left_in_block_ -= chunk;
    if (frames_left_in_block_ == 0) frames_left_in_block_ = frames_per_100ms_;
  }
}

std::expected<PeakOnlyMeter, MeterError> new_peak_only_meter(std::uint32_t channels,
                                                             std::uint32_t sample_rate) {
  if (!meter_arguments_ok(channels, sample_rate)) return std::unexpected(MeterError::Refused);
  PeakOnlyMeter meter;
  meter.state_.reset(ebur128_init(channels, sample_rate, EBUR128_MODE_TRUE_PEAK));
  if (!meter.state_) return std::unexpected(MeterError::Refused);
  // No channel takes part in loudness: the library then runs only its peak stages.
  for (std::uint32_t c = 0; c < channels; ++c)
    if (ebur128_set_channel(meter.state_.get(), c, EBUR128_UNUSED) != EBUR128_SUCCESS)
      return std::unexpected(MeterError::Refused);
  meter.channels_ = channels;
  meter.sample_rate_ = sample_rate;
  meter.frames_per_100ms_ = (std::uint64_t{sample_rate} + 5) / 10;
  meter.frames_left_in_block_ = 4 * meter.frames_per_100ms_;
  return meter;
}

std::expected<LoudnessMeter, MeterError> new_loudness_meter(std::uint32_t channels,
                                                            std::uint32_t sample_rate) {
  if (!meter_arguments_ok(channels, sample_rate)) return std::unexpected(MeterError::Refused);
  LoudnessMeter meter;
  constexpr int kAllModes = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                            EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK |
                            EBUR128_MODE_HISTOGRAM;
  meter.state_.reset(ebur128_init(channels, sample_rate, kAllModes));
  if (!meter.state_) return std::unexpected(MeterError::Refused);
  meter.channels_ = channels;
  meter.sample_rate_ = sample_rate;
  return meter;
}

bool set_layout_roles(LoudnessMeter& meter, common::ChannelLayout layout) {
  using L = common::ChannelLayout;
  constexpr int kL = EBUR128_LEFT, kR = EBUR128_RIGHT, kC = EBUR128_CENTER, kX = EBUR128_UNUSED,
                kLs = EBUR128_LEFT_SURROUND, kRs = EBUR128_RIGHT_SURROUND;
  std::span<const int> roles;
  static constexpr int mono[] = {kC};
  static constexpr int stereo[] = {kL, kR};
  static constexpr int lcr[] = {kL, kR, kC};
  static constexpr int quad[] = {kL, kR, kLs, kRs};
  static constexpr int s50[] = {kL, kR, kC, kLs, kRs};
  static constexpr int s51[] = {kL, kR, kC, kX, kLs, kRs};
  static constexpr int s71[] = {kL, kR, kC, kX, kLs, kRs, kLs, kRs};
  switch (layout) {
    case L::Mono:
      roles = mono;
      break;
    case L::StereoLeftRight:
      roles = stereo;
      break;
    case L::Lcr:
      roles = lcr;
      break;
    case L::Quad:
      roles = quad;
      break;
    case L::Surround50:
      roles = s50;
      break;
    case L::Surround51:
      roles = s51;
      break;
    case L::Surround71:
      roles = s71;
      break;
  }
  if (roles.size() != meter.channels()) return false;
  for (std::uint32_t c = 0; c < roles.size(); ++c)
    if (ebur128_set_channel(meter.state(), c, roles[c]) != EBUR128_SUCCESS) return false;
  return true;
}

const MeterBase* meter_base(const AnalysisMeter& meter) {
  if (const auto* p = std::get_if<PeakOnlyMeter>(&meter)) return p;
  if (const auto* l = std::get_if<LoudnessMeter>(&meter)) return l;
  return nullptr;
}

MeterBase* meter_base(AnalysisMeter& meter) {
  return const_cast<MeterBase*>(meter_base(std::as_const(meter)));
}

namespace peak_only {

std::expected<double, MeterError> prev_true_peak(const AnalysisMeter& meter,
                                                 std::uint32_t channel) {
  const MeterBase* base = meter_base(meter);
  if (!base) return std::unexpected(MeterError::InvalidMode);
  if (channel >= base->channels()) return std::unexpected(MeterError::InvalidChannel);
  return std::max(base->last_true_peak(channel), base->last_sample_peak(channel));
}

std::expected<double, MeterError> true_peak(const AnalysisMeter& meter, std::uint32_t channel) {
  const MeterBase* base = meter_base(meter);
  if (!base) return std::unexpected(MeterError::InvalidMode);
  double out = 0.0;
  // The library answers the larger of its true peak and sample peak since creation.
  const int rc = ebur128_true_peak(base->state(), channel, &out);
  if (rc != EBUR128_SUCCESS) return std::unexpected(meter_error(rc));
  return out;
}

std::expected<double, MeterError> sample_peak(const AnalysisMeter& meter, std::uint32_t channel) {
  const MeterBase* base = meter_base(meter);
  if (!base) return std::unexpected(MeterError::InvalidMode);
  double out = 0.0;
  const int rc = ebur128_sample_peak(base->state(), channel, &out);
  if (rc != EBUR128_SUCCESS) return std::unexpected(meter_error(rc));
  return out;
}

}  // namespace peak_only

}  // namespace audio_monitor
