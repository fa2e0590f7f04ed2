// Cost of the analysis kernel per 1 ms packet (48 frames of 24-bit network-order PCM at 48 kHz)
// through the owner path, at 2, 8, 16 and 64 channels, with 0 or 8 stereo programmes and the
// repeated-content detector off or on; p50, p99 and max per packet, allocations per packet
// outside window completions, and the sources one socket owner core could carry (1 ms of audio
// per source per ms). The baseline is a bare loop of the loudness library with the same modes
// (one meter for the source and one per programme) fed the same packets; ffmpeg's filter on the
// same kind of audio is measured in audio_bench.cpp.
#include <benchmark/benchmark.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "allocation_counter.hpp"
#include "test_audio.hpp"

#include "audio_monitor/kernel.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPacketFrames = 48;
constexpr std::uint64_t kAudioFrames = kRate * 4;  // cycled through

std::vector<std::uint8_t> kernel_bench_audio(std::uint64_t channels) {
  return bench_support::l24_test_audio(kAudioFrames, channels);
}

std::vector<common::ProgrammeDefinition> stereo_programmes(std::uint64_t channels, int count) {
  std::vector<common::ProgrammeDefinition> out;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t first = (2 * static_cast<std::uint64_t>(i)) % channels;
    out.push_back({"p" + std::to_string(i), "P" + std::to_string(i),
                   {first + 1, (first + 1) % channels + 1},
                   common::ChannelLayout::StereoLeftRight});
  }
  return out;
}

struct DiscardingSink final : audio_monitor::KernelOutputSink {
  std::uint64_t observations = 0;
  int push(audio_monitor::KernelOutput output) override {
    if (std::holds_alternative<audio_monitor::ObservationOutput>(output)) ++observations;
    return 0;
  }
};

double percentile(std::vector<std::uint64_t>& v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]);
}

void BM_KernelOwnerPacket(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  const int programmes = static_cast<int>(state.range(1));
  const bool loops = state.range(2) != 0;
  const auto audio = kernel_bench_audio(channels);
  config::SourceConfig source;
  source.source_id = "bench";
  source.channels = channels;
  source.sample_rate = kRate;
  source.format = config::PcmFormat::L24;
  source.programmes = stereo_programmes(channels, programmes);
  config::AudioQualityConfig settings;
  settings.loops_enabled = loops;
  settings.standard = config::AnalysisStandard::EbuR128Live;
  auto kernel = audio_monitor::build_kernel(source, settings, 1);
  DiscardingSink sink;
  audio_monitor::PacketFacts f;
  f.run_identity = 1;
  f.frames = kPacketFrames;
  f.channels = channels;
  f.sample_rate = kRate;
  f.wire_format = 2;
  f.frame_stride = 3 * channels;
  f.container_width = 3;
  f.sample_width_code = 3;
  const std::size_t packet_bytes = std::size_t{kPacketFrames} * channels * 3;
  std::vector<std::uint64_t> times;
  times.reserve(1 << 20);
  std::uint64_t packets = 0, in_window_allocations = 0, window_ends = 0;
  for (auto _ : state) {
    const std::uint64_t at = (packets * kPacketFrames) % kAudioFrames;
    f.interval_sequence = packets + 1;
    f.start_frame = packets * kPacketFrames;
    f.order_stamp = 1'000'000 + packets * 1'000'000;
    f.pcm_state_code = packets == 0 ? 5 : 1;
    const std::span<const std::uint8_t> payload(audio.data() + at * channels * 3, packet_bytes);
    const std::uint64_t seen = sink.observations;
    const std::uint64_t before = bench_support::allocations();
    const std::uint64_t t0 = rtc::owner_stage_clock_ns();
    const int r = audio_monitor::analyze_owner_packet(&kernel, payload, f, "bench", nullptr, sink);
    const std::uint64_t t1 = rtc::owner_stage_clock_ns();
    const std::uint64_t spent = bench_support::allocations() - before;
    benchmark::DoNotOptimize(r);
    if (packets > 0) {
      if (sink.observations != seen)
        ++window_ends;
      else
        in_window_allocations += spent;
      if (times.size() < times.capacity()) times.push_back(t1 - t0);
    }
    ++packets;
  }
  const double p50 = percentile(times, 0.5);
  state.counters["p50_ns"] = p50;
  state.counters["p99_ns"] = percentile(times, 0.99);
  state.counters["max_ns"] =
      times.empty() ? 0.0 : static_cast<double>(*std::max_element(times.begin(), times.end()));
  state.counters["allocs_per_packet_in_window"] =
      static_cast<double>(in_window_allocations) / static_cast<double>(std::max<std::uint64_t>(packets, 1));
  state.counters["window_ends"] = static_cast<double>(window_ends);
  state.counters["sources_per_core_p50"] = p50 > 0 ? 1'000'000.0 / p50 : 0.0;
}
BENCHMARK(BM_KernelOwnerPacket)
    ->ArgsProduct({{2, 8, 16, 64}, {0, 8}, {0, 1}})
    ->ArgNames({"channels", "programmes", "loops"})
    ->Unit(benchmark::kNanosecond);

// The loudness library alone on the same packets: one meter for the source (all seven modes with
// the stereo roles at 2 channels, true and sample peak otherwise) and one stereo meter with all
// modes per programme, fed decoded floats.
void BM_KernelBareLibrary(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  const int programmes = static_cast<int>(state.range(1));
  const auto audio = kernel_bench_audio(channels);
  constexpr int kAllModes = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                            EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK |
                            EBUR128_MODE_HISTOGRAM;
  ebur128_state* whole = ebur128_init(channels, kRate,
                                      channels <= 2 ? kAllModes
                                                    : EBUR128_MODE_TRUE_PEAK |
                                                          EBUR128_MODE_SAMPLE_PEAK);
  std::vector<ebur128_state*> meters;
  for (int i = 0; i < programmes; ++i) meters.push_back(ebur128_init(2, kRate, kAllModes));
  const auto defs = stereo_programmes(channels, programmes);
  std::vector<float> scratch(std::size_t{kPacketFrames} * channels);
  std::vector<float> pair(std::size_t{kPacketFrames} * 2);
  std::uint64_t packets = 0;
  for (auto _ : state) {
    const std::uint64_t at = (packets * kPacketFrames) % kAudioFrames;
    const std::uint8_t* p = audio.data() + at * channels * 3;
    for (std::size_t i = 0; i < scratch.size(); ++i, p += 3) {
      const auto u = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
      scratch[i] = static_cast<float>(static_cast<std::int32_t>(u << 8) >> 8) * (1.0f / 8388608.0f);
    }
    ebur128_add_frames_float(whole, scratch.data(), kPacketFrames);
    for (int m = 0; m < programmes; ++m) {
      const auto a = defs[m].channels[0] - 1, b = defs[m].channels[1] - 1;
      for (std::uint32_t fr = 0; fr < kPacketFrames; ++fr) {
        pair[2 * fr] = scratch[fr * channels + a];
        pair[2 * fr + 1] = scratch[fr * channels + b];
      }
      ebur128_add_frames_float(meters[m], pair.data(), kPacketFrames);
    }
    double peak = 0;
    for (unsigned c = 0; c < channels; ++c) ebur128_prev_true_peak(whole, c, &peak);
    benchmark::DoNotOptimize(peak);
    ++packets;
  }
  ebur128_destroy(&whole);
  for (auto* m : meters) ebur128_destroy(&m);
}
BENCHMARK(BM_KernelBareLibrary)
    ->ArgsProduct({{2, 8, 16, 64}, {0, 8}})
    ->ArgNames({"channels", "programmes"})
    ->Unit(benchmark::kNanosecond);

}  // namespace
