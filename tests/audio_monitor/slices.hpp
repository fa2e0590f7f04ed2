// Test slices: interleaved PCM bytes made from sample values, and slice descriptors over them.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "audio_monitor/samples.hpp"

namespace audio_test {

// Interleaved integer codes of width bytes (2 or 3), big- or little-endian.
inline void append_code(std::vector<std::uint8_t>& out, std::int32_t code, int width, bool big) {
  const auto u = static_cast<std::uint32_t>(code);
  if (width == 2) {
    const std::uint8_t hi = (u >> 8) & 0xff, lo = u & 0xff;
    if (big)
      out.insert(out.end(), {hi, lo});
    else
      out.insert(out.end(), {lo, hi});
  } else {
    const std::uint8_t hi = (u >> 16) & 0xff, mid = (u >> 8) & 0xff, lo = u & 0xff;
    if (big)
      out.insert(out.end(), {hi, mid, lo});
    else
      out.insert(out.end(), {lo, mid, hi});
  }
}

// The code of a value in [-1, 1) at width bytes, rounded and clamped.
inline std::int32_t to_code(double v, int width) {
  const double scale = width == 2 ? 32768.0 : 8388608.0;
  const double max = scale - 1;
  return static_cast<std::int32_t>(std::clamp(std::round(v * scale), -scale, max));
}

// frames x channels samples from fn(frame, channel).
inline std::vector<std::uint8_t> make_pcm(
    std::uint64_t frames, std::uint64_t channels, int width, bool big,
    const std::function<double(std::uint64_t, std::uint64_t)>& fn) {
  std::vector<std::uint8_t> out;
  out.reserve(frames * channels * width);
  for (std::uint64_t f = 0; f < frames; ++f)
    for (std::uint64_t c = 0; c < channels; ++c)
      append_code(out, to_code(fn(f, c), width), width, big);
  return out;
}

inline double sine(double amplitude, double hz, std::uint64_t frame, double rate,
                   double phase = 0) {
  return amplitude *
         std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / rate + phase);
}

// A packed slice of the frames [first, first + frames) of bytes.
inline audio_monitor::PcmSlice packed_slice(const std::vector<std::uint8_t>& bytes,
                                            std::uint64_t channels, int width, bool big,
                                            std::uint32_t rate, std::uint64_t first,
                                            std::uint64_t frames) {
  audio_monitor::PcmSlice s;
  s.engine_run_key = "run";
  s.sample_bytes = bytes;
  s.pcm_epoch = 1;
  s.interval_sequence = 1;
  s.following_sequence = 1;
  s.start_frame = first;
  s.observed_ns = 1'000'000 + first;
  s.frames = frames;
  s.channels = channels;
  s.channel_stride = width;
  s.frame_stride = channels * width;
  s.first_frame = first;
  s.sample_rate = rate;
  s.pcm_state_code = 1;
  s.width_flag = width == 3 ? 1 : 0;
  s.byte_order_flag = big ? 1 : 0;
  return s;
}

}  // namespace audio_test
