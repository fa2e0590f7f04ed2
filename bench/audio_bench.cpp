// Cost of the live audio analysis per millisecond of audio: the slice step (meter, block true
// peaks, window statistics, levels) with and without the repeated-content detector, at 2, 8,
// 16 and 64 channels of 24-bit network-order PCM in 10 ms slices, against a bare loop of the
// loudness library with the same modes on the same samples, and against ffmpeg's own loudness
// filter on a file of the same audio. Allocations are counted per slice: the step allocates
// only when a window completes (its levels) and the detector when it digests a window.
#include <benchmark/benchmark.h>

#include <ebur128.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "test_audio.hpp"

#include "audio_monitor/quality.hpp"
#include "audio_monitor/repeated.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kSliceFrames = 480;          // 10 ms
constexpr std::uint64_t kSeconds = 4;                // audio cycled through per benchmark
constexpr std::uint64_t kFrames = kRate * kSeconds;  // whole windows

std::vector<std::uint8_t> make_audio(std::uint64_t channels) {
  return bench_support::l24_test_audio(kFrames, channels);
}

audio_monitor::PcmSlice slice_at(const std::vector<std::uint8_t>& audio, std::uint64_t channels,
                                 std::uint64_t frame, std::uint64_t absolute) {
  audio_monitor::PcmSlice s;
  s.engine_run_key = "bench";
  s.sample_bytes = audio;
  s.pcm_epoch = 1;
  s.interval_sequence = s.following_sequence = 1;
  s.start_frame = absolute;
  s.observed_ns = absolute * 20833;
  s.frames = kSliceFrames;
  s.channels = channels;
  s.channel_stride = 3;
  s.frame_stride = channels * 3;
  s.first_frame = frame;
  s.sample_rate = kRate;
  s.pcm_state_code = 1;
  s.width_flag = 1;
  s.byte_order_flag = 1;
  return s;
}

void BM_AnalysisSlices(benchmark::State& state) {
  const auto channels = static_cast<std::uint64_t>(state.range(0));
  const bool loops = state.range(1) != 0;
  const auto audio = make_audio(channels);
  audio_monitor::SourceAnalysis analysis;
  std::uint64_t absolute = 0;
  std::uint64_t slices = 0;
  std::uint64_t allocations = 0;
  std::uint64_t window_allocations = 0;
  for (auto _ : state) {
    const std::uint64_t frame = absolute % kFrames;
    const auto slice = slice_at(audio, channels, frame, absolute);
    const std::uint64_t before = bench_support::allocations();
    const auto r =
        audio_monitor::analyze_slice(analysis, slice, audio_monitor::kUndeclaredLayout,
                                     audio_monitor::LoudnessStandard::EbuR128Live, std::nullopt);
    const bool completed = analysis.accumulator.frames == 0;
    if (loops)
      audio_monitor::update_repeated_content(analysis.repeated, slice,
                                             completed ? analysis.levels : std::nullopt,
                                             std::nullopt, -70.0);
    const std::uint64_t spent = bench_support::allocations() - before;
    if (absolute > 0) (completed ? window_allocations : allocations) += spent;
    benchmark::DoNotOptimize(r);
    absolute += kSliceFrames;
    ++slices;
  }
  state.counters["audio_ms"] =
      benchmark::Counter(static_cast<double>(slices) * 10.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_slice_in_window"] =
      static_cast<double>(allocations) / static_cast<double>(slices);
  state.counters["allocs_per_window_end"] =
      static_cast<double>(window_allocations) / (static_cast<double>(slices) / 10.0);
}
BENCHMARK(BM_AnalysisSlices)
    ->ArgsProduct({{2, 8, 16, 64}, {0, 1}})
    ->ArgNames({"channels", "loops"})
    ->Unit(benchmark::kMicrosecond);

// The loudness library alone, the same modes (all seven with the stereo roles for 2 channels;
// true and sample peak with every channel outside loudness for more), fed decoded floats.
void BM_BareLoudnessLibrary(benchmark::State& state) {
  const auto channels = static_cast<std::uint64_t>(state.range(0));
  const auto audio = make_audio(channels);
  const int modes =
      channels == 2 ? (EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                       EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM)
                    : EBUR128_MODE_TRUE_PEAK;
  ebur128_state* meter = ebur128_init(static_cast<unsigned>(channels), kRate, modes);
  if (channels != 2)
    for (unsigned c = 0; c < channels; ++c) ebur128_set_channel(meter, c, EBUR128_UNUSED);
  std::vector<float> scratch(kSliceFrames * channels);
  std::uint64_t absolute = 0;
  std::uint64_t slices = 0;
  for (auto _ : state) {
    const std::uint64_t frame = absolute % kFrames;
    const std::uint8_t* p = audio.data() + frame * channels * 3;
    for (std::size_t i = 0; i < scratch.size(); ++i, p += 3) {
      const auto u = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
      scratch[i] = static_cast<float>(static_cast<std::int32_t>(u << 8) >> 8) * (1.0f / 8388608.0f);
    }
    ebur128_add_frames_float(meter, scratch.data(), kSliceFrames);
    double peak = 0;
    for (unsigned c = 0; c < channels; ++c) ebur128_prev_true_peak(meter, c, &peak);
    benchmark::DoNotOptimize(peak);
    absolute += kSliceFrames;
    ++slices;
  }
  ebur128_destroy(&meter);
  state.counters["audio_ms"] =
      benchmark::Counter(static_cast<double>(slices) * 10.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareLoudnessLibrary)
    ->Arg(2)
    ->Arg(8)
    ->Arg(16)
    ->Arg(64)
    ->ArgName("channels")
    ->Unit(benchmark::kMicrosecond);

// ffmpeg's loudness filter with true peak on 60 s of the same kind of audio (its user time per
// millisecond of audio, as -benchmark reports it). Skipped when ffmpeg or sox is missing.
void BM_FfmpegLoudnessFilter(benchmark::State& state) {
  const auto channels = state.range(0);
  const std::string path = "/tmp/tolvane-bench-" + std::to_string(channels) + "ch.wav";
  const std::string make = "sox -D -n -r 48000 -b 24 -c " + std::to_string(channels) + " " + path +
                           " synth 60 pinknoise gain -18 2>/dev/null";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("sox is not installed");
    return;
  }
  double utime = 0;
  for (auto _ : state) {
    const std::string cmd = "ffmpeg -hide_banner -nostats -benchmark -i " + path +
                            " -af ebur128=peak=true -f null - 2>&1 | grep 'bench: utime'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char line[256] = {};
    if (!pipe || !std::fgets(line, sizeof line, pipe)) {
      if (pipe) ::pclose(pipe);
      state.SkipWithError("ffmpeg is not installed");
      return;
    }
    ::pclose(pipe);
    std::sscanf(line, "bench: utime=%lfs", &utime);
  }
  std::remove(path.c_str());
  state.counters["ffmpeg_ns_per_audio_ms"] = utime * 1e9 / 60000.0;
}
BENCHMARK(BM_FfmpegLoudnessFilter)
    ->Arg(2)
    ->Arg(8)
    ->ArgName("channels")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
