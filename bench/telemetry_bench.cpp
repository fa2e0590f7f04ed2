// Cost of one telemetry report of a native source: the snapshot built from the engine's query
// interface, validated, and offered for acceptance. Every report builds one snapshot with its
// counter map (and, for AM824 sources, its AES3 channels and burst lanes), so allocations are
// measured, not held at zero. Two sources: 2-channel L24 with a meter window, and 64-channel
// AM824 with every AES3 fact.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "allocation_counter.hpp"

#include "capture_engine.h"
#include "model/telemetry.hpp"

namespace {

constexpr std::string_view kBenchGeneration = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kReportPeriodNs = 1'000'000'000;

// An engine that answers from fixed state; the report time moves with every block read.
class BenchEngine final : public rtc::NativeEngineQuery {
 public:
  rtc::EngineBlock block;
  std::uint64_t status_word =
      (1ull << 32) | (1ull << 34) | (1ull << 35) | (1ull << 36) | (4ull << 38) | (0x5aull << 41);

  std::expected<rtc::EngineBlock, int> read_block() const override { return block; }
  // The counter names are the engine's own.
  std::size_t counter_count() const override { return native_c_counter_count(); }
  std::optional<std::string_view> counter_name(std::size_t i) const override {
    const char* name = native_c_counter_name(i);
    if (name == nullptr) return std::nullopt;
    return name;
  }
  std::expected<std::uint64_t, int> counter_value(std::size_t i) const override {
    return block.sequence * 3 + i;
  }
  std::expected<std::uint64_t, int> value(rtc::EngineValueCategory c,
                                          std::size_t i) const override {
    switch (c) {
      case rtc::EngineValueCategory::ChannelStatusWord:
        return status_word;
      case rtc::EngineValueCategory::ChannelStatusBytes:
        return 0x0102030405060708ull + i;
      case rtc::EngineValueCategory::BurstLane:
        return i % 14 == 0 ? 2 : i % 200;
      case rtc::EngineValueCategory::TransportLeg:
        return i;
    }
    return std::unexpected(22);
  }
  std::expected<rtc::Aes3PairBlock, int> aes3_pairs(std::size_t channels) const override {
    rtc::Aes3PairBlock pairs;
    pairs.counts.assign(channels, 1);
    pairs.values.assign(channels, 2);
    return pairs;
  }

  void advance(std::uint64_t sequence, std::uint64_t now, std::uint32_t frames) {
    block.sequence = sequence;
    block.reported_at = now;
    block.last_packet_at = now - 1000;
    block.last_pcm_at = now - 2000;
    if (block.meter) {
      block.meter->start = now - 100'000'000;
      block.meter->end = now;
      block.meter->frames = frames;
    }
  }
};

config::SourceConfig bench_telemetry_source(std::uint64_t channels, bool am824) {
  config::SourceConfig s;
  s.source_id = am824 ? "bench-am824" : "bench-l24";
  s.label = "Bench";
  s.channels = channels;
  s.format = config::PcmFormat::L24;
  if (am824) s.input_encoding = config::InputEncoding::Am824;
  s.sample_rate = 48000;
  s.samples_per_packet = 48;
  s.payload_type = 97;
  s.media_interface = "eth0";
  return s;
}

void run_reports(benchmark::State& state, std::uint64_t channels, bool am824) {
  const config::SourceConfig source = bench_telemetry_source(channels, am824);
  BenchEngine engine;
  engine.block.aes3_pairs_available = am824;
  engine.block.transport_legs_reported = true;
  engine.block.meter = rtc::EngineMeterWindow{};
  engine.block.meter->peaks.fill(1'000'000);
  engine.block.meter->sums_of_squares.fill(4800ull * 1'000'000 * 1'000'000);
  model::SnapshotAcceptance acceptance;
  std::uint64_t sequence = 1;
  std::uint64_t now = 100 * kReportPeriodNs;
  std::uint64_t allocations = 0;
  std::uint64_t accepted = 0;
  for (auto _ : state) {
    engine.advance(sequence++, now, 4800);
    const std::uint64_t before = bench_support::allocations();
    auto built = model::build_native_snapshot(engine, source, kBenchGeneration, now);
    if (built &&
        model::accept_native_snapshot(acceptance, built->snapshot, source, kBenchGeneration, now))
      ++accepted;
    benchmark::DoNotOptimize(built);
    built.reset();
    allocations += bench_support::allocations() - before;
    now += kReportPeriodNs;
  }
  if (accepted != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("a telemetry report was not accepted");
  const double reports = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_report"] = static_cast<double>(allocations) / reports;
  state.counters["ns_per_report"] =
      benchmark::Counter(reports, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TelemetryReportL24Stereo(benchmark::State& state) {
  run_reports(state, 2, false);
}
BENCHMARK(BM_TelemetryReportL24Stereo);

void BM_TelemetryReportAm824x64(benchmark::State& state) {
  run_reports(state, 64, true);
}
BENCHMARK(BM_TelemetryReportAm824x64);

}  // namespace
