// The audio the analysis benchmarks feed: a noise-like programme of two sines of unrelated
// frequencies per channel, as big-endian 24-bit PCM at 48 kHz, so that every benchmark measures
// the same kind of signal.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace bench_support {

inline constexpr std::uint32_t kTestAudioRate = 48000;

inline std::vector<std::uint8_t> l24_test_audio(std::uint64_t frames, std::uint64_t channels) {
  std::vector<std::uint8_t> out;
  out.reserve(frames * channels * 3);
  for (std::uint64_t f = 0; f < frames; ++f)
    for (std::uint64_t c = 0; c < channels; ++c) {
      const double t = static_cast<double>(f) / kTestAudioRate;
      const double v = 0.2 * std::sin(2 * std::numbers::pi * (220 + 37 * c) * t) +
                       0.1 * std::sin(2 * std::numbers::pi * (3100 + 113 * c) * t);
      const auto code = static_cast<std::int32_t>(std::lround(v * 8388607));
      out.push_back((code >> 16) & 0xff);
      out.push_back((code >> 8) & 0xff);
      out.push_back(code & 0xff);
    }
  return out;
}

}  // namespace bench_support
