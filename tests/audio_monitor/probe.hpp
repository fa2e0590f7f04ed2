// A measuring probe for tests: a WAV file in (16- or 24-bit PCM, any channel count), each
// 100 ms window's measurement out, taken through the same slice step, loudness measurement and
// repeated-content detector the analysis runs on a source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_monitor/documents.hpp"
#include "audio_monitor/quality.hpp"
#include "audio_monitor/repeated.hpp"
#include "support/wav_data.hpp"

namespace audio_test {

struct WavPcm {
  std::vector<std::uint8_t> bytes;
  std::size_t data_offset = 0;
  std::uint64_t frames = 0;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  int width = 0;  // bytes per sample
};

inline std::optional<WavPcm> read_wav(const std::string& path) {
  WavPcm wav;
  wav.bytes = test_support::read_file_bytes(path);
  const auto& b = wav.bytes;
  const auto le16 = [&](std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8;
  };
  const auto le32 = [&](std::size_t at) { return le16(at) | le16(at + 2) << 16; };
  const auto data = test_support::wav_data_offset(b);
  if (!data) return std::nullopt;
  std::size_t at = 12;
  while (at + 8 <= b.size() && std::string(b.begin() + at, b.begin() + at + 4) != "fmt ")
    at += 8 + le32(at + 4) + (le32(at + 4) & 1);
  if (at + 24 > b.size()) return std::nullopt;
  wav.channels = le16(at + 10);
  wav.sample_rate = le32(at + 12);
  wav.width = static_cast<int>(le16(at + 22) / 8);
  wav.data_offset = *data;
  const std::size_t data_size = le32(*data - 4);
  wav.frames = std::min(data_size, b.size() - *data) / (wav.channels * wav.width);
  return wav;
}

struct WindowProbe {
  std::uint64_t analysed_frames = 0;
  nlohmann::json measurement;
  audio_monitor::ObservationLevels levels;
  nlohmann::json repeated;
};

// Feeds the whole file window by window (slice_frames per slice; whole windows by default).
inline std::vector<WindowProbe> probe_wav(const WavPcm& wav, std::uint8_t layout,
                                          audio_monitor::LoudnessStandard standard,
                                          std::uint64_t slice_frames = 0,
                                          double level_floor = -70.0) {
  std::vector<WindowProbe> out;
  audio_monitor::SourceAnalysis state;
  const std::uint64_t window = wav.sample_rate / 10;
  if (slice_frames == 0) slice_frames = window;
  const std::span<const std::uint8_t> pcm(wav.bytes.data() + wav.data_offset,
                                          wav.frames * wav.channels * wav.width);
  for (std::uint64_t at = 0; at + window <= wav.frames; at += window) {
    for (std::uint64_t s = 0; s < window; s += slice_frames) {
      audio_monitor::PcmSlice slice;
      slice.engine_run_key = "probe";
      slice.sample_bytes = pcm;
      slice.pcm_epoch = 1;
      slice.interval_sequence = slice.following_sequence = 1;
      slice.start_frame = slice.first_frame = at + s;
      slice.observed_ns = (at + s) * 1000;
      slice.frames = std::min(slice_frames, window - s);
      slice.channels = wav.channels;
      slice.channel_stride = wav.width;
      slice.frame_stride = wav.channels * wav.width;
      slice.sample_rate = wav.sample_rate;
      slice.pcm_state_code = 1;
      slice.width_flag = wav.width == 3;
      slice.byte_order_flag = 0;
      const auto r = audio_monitor::analyze_slice(state, slice, layout, standard, std::nullopt);
      if (!r) return out;
      if (*r) audio_monitor::reset_repeated_content(state.repeated);
      const bool completed = state.accumulator.frames == 0;
      audio_monitor::update_repeated_content(state.repeated, slice,
                                             completed ? state.levels : std::nullopt, std::nullopt,
                                             level_floor);
    }
    WindowProbe p;
    p.analysed_frames = state.analysed_frames;
    p.measurement = audio_monitor::write_measurement_value(*audio_monitor::measure_loudness(state));
    p.levels = *state.levels;
    p.repeated = audio_monitor::write_repeated_audio_status(state.repeated);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace audio_test
