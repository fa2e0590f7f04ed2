// The software analysis service with 4 owners and 64 stereo 48 kHz sources: each iteration
// admits one 10 ms block of every source (64 blocks, 640 ms of audio in all) and waits until the
// owners have taken and measured them all. Reported: admission-to-publication latency of the
// 100 ms windows (p50, p99, max; a window publishes with every tenth block of its source), blocks
// per second, and the owners' quantum overruns (passes over 2 ms) per thousand passes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio_monitor/service.hpp"
#include "audio_monitor/software.hpp"
#include "common/clock.hpp"

namespace {

constexpr std::uint32_t kServiceBenchRate = 48000;
constexpr std::uint32_t kServiceBenchChannels = 2;
constexpr std::size_t kServiceBenchSources = 64;
constexpr std::uint8_t kServiceBenchOwners = 4;

std::string service_bench_id(std::uint64_t n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08llx-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(n + 1), static_cast<unsigned long long>(n + 1));
  return buffer;
}

std::shared_ptr<const std::vector<std::uint8_t>> service_bench_block(std::uint64_t start) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  const std::uint32_t frames = kServiceBenchRate / 100;
  for (std::uint32_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(start + f) / kServiceBenchRate;
    const auto code = static_cast<std::int16_t>(3000 * std::sin(2 * std::numbers::pi * 997 * t));
    for (std::uint32_t c = 0; c < kServiceBenchChannels; ++c) {
      bytes->push_back(static_cast<std::uint8_t>(code & 0xff));
      bytes->push_back(static_cast<std::uint8_t>((code >> 8) & 0xff));
    }
  }
  return bytes;
}

void BM_AnalysisServiceAdmissionToPublication(benchmark::State& state) {
  using namespace audio_monitor;
  auto software = new_software_service({}, 1, {}, kServiceBenchOwners);
  if (!software) {
    state.SkipWithError("service");
    return;
  }
  WorkerContext context = software->context;
  std::vector<OwnerToken> sources;
  for (std::size_t n = 0; n < kServiceBenchSources; ++n) {
    const std::string id = service_bench_id(n);
    SoftwareIdentity identity{id, normalised_source_reference(id),
                              {true, kServiceBenchChannels, kServiceBenchRate}, 1, 1};
    auto admitted = admit_software_analysis(context, pending_owner(context, id), identity);
    if (!admitted) {
      state.SkipWithError("admission");
      return;
    }
    sources.push_back(*admitted);
  }
  auto handle = new_handle(kServiceBenchOwners, common::make_stop_flag());
  std::vector<AnalysisWorker> workers;
  for (const OwnerDefinition& d : software->owners) workers.push_back(make_analysis_worker(d));
  auto started = start_analysis(handle, std::move(workers), context, std::nullopt);
  if (!started) {
    state.SkipWithError("start");
    return;
  }
  // Ten different blocks cycled: the payloads are shared, never copied.
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> payloads;
  for (std::uint64_t i = 0; i < 10; ++i) payloads.push_back(service_bench_block(i * 480));

  std::vector<double> latencies_us;
  std::uint64_t index = 0;
  std::uint64_t blocks = 0;
  const std::uint64_t steps_before = context->statistics.scheduler_steps.load();
  const std::uint64_t overruns_before = context->statistics.quantum_overruns.load();
  for (auto _ : state) {
    const std::uint64_t admitted_at = common::uptime_raw_now_ns();
    for (OwnerToken& source : sources) {
      BlockDescriptor block;
      block.source_key = source.source_id;
      block.run_identity = 1;
      block.interval_sequence = index;
      block.start_frame = index * 480;
      block.observed_ns = admitted_at;
      block.frames = 480;
      block.channels = kServiceBenchChannels;
      block.sample_rate = kServiceBenchRate;
      admit_analysis_block(context, source.entry, block, payloads[index % 10], admitted_at);
    }
    blocks += sources.size();
    const std::uint64_t handled_target = context->admission->accepted.load();
    while (context->admission->handled.load() < handled_target) std::this_thread::yield();
    if (index % 10 == 9)
      latencies_us.push_back(
          static_cast<double>(common::uptime_raw_now_ns() - admitted_at) / 1000.0);
    ++index;
  }
  (void)stop_and_join(*started, true);
  std::sort(latencies_us.begin(), latencies_us.end());
  const auto at = [&](double q) {
    return latencies_us.empty()
               ? 0.0
               : latencies_us[std::min(latencies_us.size() - 1,
                                       static_cast<std::size_t>(q * latencies_us.size()))];
  };
  const double steps =
      static_cast<double>(context->statistics.scheduler_steps.load() - steps_before);
  state.counters["window_p50_us"] = at(0.5);
  state.counters["window_p99_us"] = at(0.99);
  state.counters["window_max_us"] = latencies_us.empty() ? 0.0 : latencies_us.back();
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.counters["overruns_per_1000_passes"] =
      steps == 0 ? 0.0
                 : 1000.0 *
                       static_cast<double>(context->statistics.quantum_overruns.load() -
                                           overruns_before) /
                       steps;
  state.counters["stale_drops"] =
      static_cast<double>(context->drops[static_cast<std::size_t>(DropReason::StaleInput)].load());
}

BENCHMARK(BM_AnalysisServiceAdmissionToPublication)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
