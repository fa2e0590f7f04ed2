// Cost of the clock helpers against the bare system call they wrap. The unvalidated reading
// must stay within noise of clock_gettime itself; the others pay one call per clock read.
#include <time.h>

#include <benchmark/benchmark.h>

#include "common/clock.hpp"

namespace {

void BM_BareClockGettime(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts{};
    benchmark::DoNotOptimize(::clock_gettime(CLOCK_MONOTONIC, &ts));
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_BareClockGettime);

void BM_UptimeRawNowNs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(common::uptime_raw_now_ns());
}
BENCHMARK(BM_UptimeRawNowNs);

void BM_UptimeRawNs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(common::uptime_raw_ns());
}
BENCHMARK(BM_UptimeRawNs);

void BM_ReadRawClockPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(common::read_raw_clock_pair());
}
BENCHMARK(BM_ReadRawClockPair);

void BM_SampleHostClocks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(common::sample_host_clocks());
}
BENCHMARK(BM_SampleHostClocks);

}  // namespace
