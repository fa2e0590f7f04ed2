// Cost of the PTP capture engine on the capture owner thread: one simulated second of 32 peers
// each sending 128 messages (two-step Sync and Follow_Up pairs and Announces), with the four
// ticks and the global and per-peer snapshots of that second. Neither ingest nor tick nor
// snapshot may allocate.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "allocation_counter.hpp"

#include "ptp_engine.h"

namespace {

constexpr int kPeers = 32;
constexpr int kMessagesPerPeerSecond = 128;

std::vector<std::uint8_t> message(std::uint8_t type, std::uint8_t peer, std::uint16_t sequence) {
  std::vector<std::uint8_t> m(type == 11 ? 64 : 44, 0);
  m[0] = type;
  m[1] = 0x02;
  m[3] = static_cast<std::uint8_t>(m.size());
  m[6] = type == 0 ? 0x02 : 0;
  const std::uint8_t identity[10] = {0xa2, 0xcc, 0x91, 0xff, 0xfe, 0xa1, 0x14, peer, 0, 1};
  std::memcpy(&m[20], identity, 10);
  m[30] = static_cast<std::uint8_t>(sequence >> 8);
  m[31] = static_cast<std::uint8_t>(sequence);
  if (type == 11) std::memcpy(&m[53], identity, 8);
  return m;
}

void BM_PtpEngineSecondOf32Peers(benchmark::State& state) {
  ptp_engine_config config;
  ptp_engine_default_config(&config, 1, 1, 0, 2, "veth0");
  std::uint64_t now = 1'000'000'000;
  ptp_engine* engine = ptp_engine_create(&config, now);
  if (engine == nullptr) {
    state.SkipWithError("engine refused its configuration");
    return;
  }
  const std::uint8_t group_bytes[4] = {224, 0, 1, 129};
  std::uint32_t group;
  std::memcpy(&group, group_bytes, 4);
  // Per peer and second: 56 Sync and Follow_Up pairs and 16 Announces.
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(kPeers * 3);
  for (int p = 0; p < kPeers; ++p)
    for (std::uint8_t type : {0, 8, 11})
      frames.push_back(message(type, static_cast<std::uint8_t>(p), 0));
  ptp_snapshot snapshot;
  std::uint16_t sequence = 0;
  std::uint64_t allocations = 0;
  std::uint64_t messages = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench_support::allocations();
    const std::uint64_t step = 1'000'000'000 / (kPeers * kMessagesPerPeerSecond);
    for (int slot = 0; slot < kMessagesPerPeerSecond; ++slot) {
      const bool announce = slot % 8 == 7;
      if (!announce) ++sequence;
      for (int p = 0; p < kPeers; ++p) {
        const int kind = announce ? 2 : (slot % 2);
        std::vector<std::uint8_t>& frame = frames[static_cast<std::size_t>(p * 3 + kind)];
        frame[30] = static_cast<std::uint8_t>(sequence >> 8);
        frame[31] = static_cast<std::uint8_t>(sequence);
        now += step;
        if (ptp_engine_ingest(engine, frame.data(), frame.size(), 0x0200000a, group, 319, 319, now,
                              nullptr) != 0) {
          state.SkipWithError("ingest refused");
          return;
        }
        ++messages;
      }
      if (slot % 32 == 31) {
        ptp_engine_tick(engine, now);
        ptp_engine_snapshot(engine, -1, &snapshot);
        for (int p = 0; p < kPeers; ++p) ptp_engine_snapshot(engine, p, &snapshot);
      }
    }
    allocations += bench_support::allocations() - before;
    benchmark::DoNotOptimize(snapshot);
  }
  ptp_engine_destroy(engine);
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["allocs_per_second_of_traffic"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PtpEngineSecondOf32Peers)->Unit(benchmark::kMicrosecond);

}  // namespace
