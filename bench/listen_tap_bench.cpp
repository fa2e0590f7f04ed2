// The listen PCM tap per packet (a 1 ms packet of eight L24 channels, two of them tapped into
// 10 ms blocks) against copying the same number of sample bytes with memcpy. The tap reads the
// real clocks and hands full blocks to a sink that only counts them; allocations on the path are
// counted and must stay at zero.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "allocation_counter.hpp"

#include "rtc/local_listen_pcm.hpp"
#include "rtc/packet_pool.hpp"

namespace {

constexpr std::uint32_t kTapBenchChannels = 8;
constexpr std::uint32_t kTapBenchFrames = 48;
constexpr std::size_t kTapBenchPayload = kTapBenchChannels * kTapBenchFrames * 3;
constexpr std::size_t kTapBenchCopied = 2 * kTapBenchFrames * 3;

class CountingSink final : public rtc::ListenBlockSink {
 public:
  std::uint64_t blocks = 0;
  bool deliver(const rtc::ListenBlockView& block, std::uint64_t) override {
    blocks += block.frames != 0;
    return false;
  }
  void clear() override {}
};

void tap_bench_report(benchmark::State& state, std::uint64_t allocations) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocs_per_item"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_MemcpySameSamples(benchmark::State& state) {
  std::array<std::uint8_t, kTapBenchPayload> payload{};
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, rtc::kListenBlockBytes> block{};
  std::size_t fill = 0;
  const std::uint64_t before = bench_support::allocations();
  for (auto _ : state) {
    if (fill + kTapBenchCopied > 2880) fill = 0;
    std::memcpy(block.data() + fill, payload.data(), kTapBenchCopied);
    fill += kTapBenchCopied;
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  tap_bench_report(state, bench_support::allocations() - before);
}
BENCHMARK(BM_MemcpySameSamples);

void BM_ListenTapPerPacket(benchmark::State& state) {
  rtc::PacketPool pool(1, 2048);
  rtc::PacketSlot* slot = rtc::claim_slot(pool);
  for (std::size_t i = 0; i < 12 + kTapBenchPayload; ++i)
    slot->buffer()[i] = static_cast<std::uint8_t>(i);
  const std::uint64_t start = common::uptime_raw_now_ns();
  rtc::PacketLease lease = std::move(
      *rtc::make_lease(*slot, 12 + kTapBenchPayload, 12 + kTapBenchPayload, start, start));
  rtc::NativePacketRecord record;
  record.packet_number = 1;
  record.engine_word = 1;
  record.ingress_time = record.media_time = start;
  record.wire_format = 2;
  record.channels = kTapBenchChannels;
  record.frames = kTapBenchFrames;
  record.sample_rate = 48'000;
  record.flags = rtc::kRecordContinuous;
  record.bytes_per_sample = 3;
  record.bytes_per_frame = 3 * kTapBenchChannels;
  record.audio_bytes = 3;
  record.payload_offset = 12;
  record.payload_bytes = kTapBenchPayload;

  rtc::ListenTap tap;
  const std::array<std::uint32_t, 2> channels{1, 6};
  auto sink = std::make_unique<CountingSink>();
  CountingSink* counted = sink.get();
  if (!rtc::arm_listen_tap(tap, {9, "src-1", 1, 48'000, true, channels}, std::move(sink))) {
    state.SkipWithError("arm refused");
    return;
  }
  std::uint64_t packets = 0;
  const std::uint64_t before = bench_support::allocations();
  for (auto _ : state) {
    // Arrivals stay recent: refreshed every 1024 packets, well inside 200 ms.
    if ((++packets & 1023) == 0)
      record.ingress_time = record.media_time = common::uptime_raw_now_ns();
    rtc::tap_listen_pcm(tap, 9, "src-1", lease, record);
    record.frames_before += kTapBenchFrames;
  }
  tap_bench_report(state, bench_support::allocations() - before);
  state.counters["blocks"] = static_cast<double>(counted->blocks);
  state.counters["resets"] = static_cast<double>((*tap.state.lock())->resets);
}
BENCHMARK(BM_ListenTapPerPacket);

}  // namespace
