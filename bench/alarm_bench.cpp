// Cost of the alarm hold step on the meter path: one 100 ms meter window through a native source
// of 64 channels (each channel feeds its silence and near-full-scale holds), and one full round
// of 256 such sources. The target is 256 sources x 64 channels x 10 windows a second within 1 %
// of one core, about 61 ns per channel window; steady audio must allocate nothing. Allocations
// are counted by the replaced allocation functions of this program (allocation_counter.cpp).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "allocation_counter.hpp"

#include "model/live_settings.hpp"
#include "model/native.hpp"
#include "notifications/detectors.hpp"

namespace {

constexpr std::uint64_t kChannels = 64;
constexpr std::uint64_t kWindowNs = 100'000'000;
constexpr std::uint32_t kLevel = 3'000'000;  // about -8.9 dBFS of 24-bit full scale

config::SourceConfig bench_source(std::string id) {
  config::SourceConfig s;
  s.source_id = std::move(id);
  s.label = "Bench";
  s.channels = kChannels;
  s.format = config::PcmFormat::L24;
  s.sample_rate = 48000;
  s.samples_per_packet = 48;
  s.media_interface = "eth0";
  return s;
}

// A steady programme: every channel at the same level, no alarm ever raised.
struct MeterFeedBench {
  std::vector<std::uint32_t> peaks = std::vector<std::uint32_t>(kChannels, kLevel);
  std::vector<std::uint64_t> sums =
      std::vector<std::uint64_t>(kChannels, 4800ULL * kLevel * kLevel);

  model::NativeMeterWindow window(std::uint64_t sequence) const {
    const std::uint64_t start = 1'000'000'000 + sequence * kWindowNs;
    return {.sequence = sequence,
            .start_ns = start,
            .end_ns = start + kWindowNs,
            .frames = 4800,
            .valid = true,
            .peaks = peaks,
            .sums = sums};
  }
};

void BM_MeterWindow64Channels(benchmark::State& state) {
  auto counter = std::make_shared<model::OccurrenceCounter>(model::RunIdentity{});
  model::NativeSourceModel source =
      notifications::build_native_detectors(bench_source("bench"), counter);
  MeterFeedBench feed;
  std::vector<model::Event> events;
  events.reserve(256);
  std::uint64_t sequence = 1;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const model::NativeMeterWindow w = feed.window(sequence++);
    source.last_meter_report_ns = w.end_ns;
    const std::uint64_t before = bench_support::allocations();
    model::check_meter_window(source, w, w.end_ns, w.end_ns, events);
    allocations += bench_support::allocations() - before;
    events.clear();
    benchmark::DoNotOptimize(source.channel_meters.data());
  }
  const double channel_windows = static_cast<double>(state.iterations()) * kChannels;
  state.SetItemsProcessed(static_cast<std::int64_t>(channel_windows));
  state.counters["allocs_per_channel_window"] = static_cast<double>(allocations) / channel_windows;
  state.counters["ns_per_channel_window"] = benchmark::Counter(
      channel_windows, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MeterWindow64Channels);

void BM_MeterRound256Sources(benchmark::State& state) {
  constexpr std::size_t kSources = 256;
  auto counter = std::make_shared<model::OccurrenceCounter>(model::RunIdentity{});
  std::vector<model::NativeSourceModel> sources;
  sources.reserve(kSources);
  for (std::size_t i = 0; i < kSources; ++i)
    sources.push_back(
        notifications::build_native_detectors(bench_source(fmt::format("s{:03}", i)), counter));
  MeterFeedBench feed;
  std::vector<model::Event> events;
  events.reserve(256);
  std::uint64_t sequence = 1;
  std::uint64_t allocations = 0;
  std::chrono::steady_clock::duration busy{};
  for (auto _ : state) {
    const model::NativeMeterWindow w = feed.window(sequence++);
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t before = bench_support::allocations();
    for (model::NativeSourceModel& source : sources) {
      source.last_meter_report_ns = w.end_ns;
      model::check_meter_window(source, w, w.end_ns, w.end_ns, events);
    }
    allocations += bench_support::allocations() - before;
    busy += std::chrono::steady_clock::now() - started;
    events.clear();
  }
  const double rounds = static_cast<double>(state.iterations());
  const double channel_windows = rounds * kSources * kChannels;
  state.SetItemsProcessed(static_cast<std::int64_t>(channel_windows));
  state.counters["allocs_per_channel_window"] = static_cast<double>(allocations) / channel_windows;
  state.counters["ns_per_channel_window"] = benchmark::Counter(
      channel_windows, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Ten rounds a second: the share of one core the meter path takes, in percent.
  const double seconds_per_round = std::chrono::duration<double>(busy).count() / rounds;
  state.counters["core_percent_at_10_rounds_per_s"] = seconds_per_round * 10.0 * 100.0;
}
BENCHMARK(BM_MeterRound256Sources)->Unit(benchmark::kMicrosecond);

// The periodic pass over the same 256 sources (freshness, stream loss, legs, mute expiry).
void BM_PeriodicChecks256Sources(benchmark::State& state) {
  model::StatusModel model;
  model.occurrence_counter = std::make_shared<model::OccurrenceCounter>(model::RunIdentity{});
  for (std::size_t i = 0; i < 256; ++i) {
    model::add_native_source(
        model, notifications::build_native_detectors(bench_source(fmt::format("s{:03}", i)),
                                                     model.occurrence_counter));
  }
  MeterFeedBench feed;
  std::uint64_t sequence = 1;
  std::uint64_t allocations = 0;
  std::vector<model::Event> events;
  events.reserve(256);
  for (auto _ : state) {
    state.PauseTiming();
    const model::NativeMeterWindow w = feed.window(sequence++);
    for (auto& [id, source] : model.native_sources) {
      source.last_packet_ns = w.end_ns;
      source.last_valid_audio_ns = w.end_ns;
      source.last_meter_report_ns = w.end_ns;
      model::check_meter_window(source, w, w.end_ns, w.end_ns, events);
    }
    state.ResumeTiming();
    const std::uint64_t before = bench_support::allocations();
    benchmark::DoNotOptimize(model::run_periodic_checks(model, w.end_ns));
    allocations += bench_support::allocations() - before;
  }
  state.counters["allocs_per_round"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PeriodicChecks256Sources)->Unit(benchmark::kMicrosecond);

}  // namespace
