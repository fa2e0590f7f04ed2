// Cost of the PCM checks on their hot paths: the timing check every delivered packet passes on
// the socket owner thread (which must not allocate), and the feed of a range comparison, which
// hashes both sides of a 64 KiB chunk pair and compares them.
#include <benchmark/benchmark.h>

#include <vector>

#include "allocation_counter.hpp"

#include "pcm/relation.hpp"
#include "pcm/timing.hpp"

namespace {

void BM_PcmTimingCheck(benchmark::State& state) {
  const pcm::TimingBinding binding{.id = {9, 9, 9}, .number = 5};
  pcm::ExpectedPcmTiming expected{.stream_identity = {1, 2, 3},
                                  .packet_ordinal = 1,
                                  .generation = 1,
                                  .first_sample_position = 0,
                                  .delivery_time = 1'000,
                                  .frames = 48,
                                  .sample_rate = 48000};
  pcm::NativeTimingRecord record;
  record.stream_identity = expected.stream_identity;
  record.timing_binding_id = binding.id;
  record.timing_binding_number = binding.number;
  record.generation = 1;
  record.frames = 48;
  record.timing_kind = pcm::kTimingOrdered;
  record.timing_epoch = 1;
  record.clock_rate = 48000;
  record.payload_type = 97;
  record.ordered_frames = 48;
  std::uint64_t accepted = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    record.packet_ordinal = expected.packet_ordinal;
    record.first_sample_position = expected.first_sample_position;
    record.delivery_time = expected.delivery_time;
    record.first_source_frame = expected.first_sample_position;
    record.rtp_timestamp = static_cast<std::uint32_t>(expected.first_sample_position);
    record.rtp_sequence = static_cast<std::uint16_t>(expected.packet_ordinal);
    const std::uint64_t before = bench_support::allocations();
    auto checked = pcm::check_timing_record(record, binding, expected);
    allocations += bench_support::allocations() - before;
    benchmark::DoNotOptimize(checked);
    if (checked) ++accepted;
    ++expected.packet_ordinal;
    expected.first_sample_position += 48;
    expected.delivery_time += 1'000'000;
  }
  if (accepted != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("a timing record was refused");
  if (allocations != 0) state.SkipWithError("the timing check allocated");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PcmTimingCheck);

void BM_PcmRangeComparisonFeed(benchmark::State& state) {
  pcm::RangeComparison fresh;
  fresh.bytes_per_frame = 6;
  fresh.total_bytes = 4'194'300;
  const std::size_t chunk = 65'532;
  const std::vector<std::uint8_t> left(chunk, 0x5A);
  const std::vector<std::uint8_t> right(chunk, 0x5A);
  pcm::RangeComparison comparison = fresh;
  for (auto _ : state) {
    if (comparison.compared_bytes + chunk > comparison.total_bytes) {
      state.PauseTiming();
      comparison = fresh;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(pcm::feed_range_comparison(comparison, left, right));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * chunk));
}
BENCHMARK(BM_PcmRangeComparisonFeed);

}  // namespace
