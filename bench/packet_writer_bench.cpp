// The packet writer and the checker link on the packet path: one 8-channel L24 packet of 48
// frames written as a little-endian block into the writer's scratch and committed to a port that
// only counts, and the same packet sent to a checker worker's data ring and taken back off it.
// Reports allocations per packet, which must stay 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "allocation_counter.hpp"
#include "rtc/checker_link.hpp"
#include "rtc/packet_writer.hpp"

namespace {

constexpr std::uint32_t kWriterBenchChannels = 8;
constexpr std::uint32_t kWriterBenchFrames = 48;
constexpr std::size_t kWriterBenchPayload = kWriterBenchChannels * kWriterBenchFrames * 3;

rtc::NativePacketRecord writer_bench_record() {
  rtc::NativePacketRecord r;
  r.packet_number = 1;
  r.ingress_time = 100;
  r.media_time = 101;
  r.wire_format = 2;
  r.channels = kWriterBenchChannels;
  r.frames = kWriterBenchFrames;
  r.sample_rate = 48'000;
  r.flags = rtc::kRecordContinuous;
  r.bytes_per_sample = 3;
  r.bytes_per_frame = 3 * kWriterBenchChannels;
  r.audio_bytes = 3;
  r.payload_offset = 12;
  r.payload_bytes = kWriterBenchPayload;
  return r;
}

rtc::PacketLease writer_bench_lease(rtc::PacketPool& pool) {
  rtc::PacketSlot* slot = rtc::claim_slot(pool);
  for (std::size_t i = 0; i < 12 + kWriterBenchPayload; ++i)
    slot->buffer()[i] = static_cast<std::uint8_t>(i * 7);
  return std::move(
      *rtc::make_lease(*slot, 12 + kWriterBenchPayload, 12 + kWriterBenchPayload, 100, 101));
}

class CountingPort final : public rtc::PacketCommitPort {
 public:
  std::expected<std::uint8_t, std::string> commit_packet_write(
      const rtc::WriterPcmBlock& block) override {
    bytes += block.samples.size();
    return std::uint8_t{0};
  }
  std::uint64_t bytes = 0;
};

void BM_WritePacketSamples(benchmark::State& state) {
  rtc::PacketPool pool(1, 1540);
  rtc::PacketLease lease = writer_bench_lease(pool);
  const rtc::NativePacketRecord record = writer_bench_record();
  CountingPort port;
  rtc::WriterOutput output;
  output.name = "src-bench";
  output.port = &port;
  std::vector<std::uint8_t> scratch;
  scratch.reserve(kWriterBenchPayload);
  const rtc::WriteRequest request{&scratch, &lease, &record, "src-bench", std::nullopt};
  std::uint64_t packets = 0;
  const std::uint64_t before = bench_support::allocations();
  for (auto _ : state) {
    auto written = rtc::write_packet_samples(output, request);
    if (!written) state.SkipWithError("write refused");
    ++packets;
  }
  const std::uint64_t allocations = bench_support::allocations() - before;
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocations) / static_cast<double>(packets ? packets : 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(port.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_WritePacketSamples);

void BM_SendCheckerPacket(benchmark::State& state) {
  auto data = rtc::SpscRing::with_capacity<rtc::CheckerDataRecord>(64).value();
  auto outputs = rtc::SpscRing::with_capacity<rtc::CheckerOutput>(64).value();
  rtc::CheckerClient client = rtc::create_checker_client({1, 2, 3, 4}, std::move(data.producer),
                                                         std::move(outputs.consumer), 48'000);
  rtc::PacketPool pool(1, 1540);
  rtc::PacketLease lease = writer_bench_lease(pool);
  const rtc::NativePacketRecord record = writer_bench_record();
  std::uint64_t packets = 0;
  const std::uint64_t before = bench_support::allocations();
  for (auto _ : state) {
    rtc::CheckerPacket packet;
    packet.lease = std::move(*rtc::take_second_hold(lease));
    packet.record = record;
    auto sent = rtc::send_checker_packet(client, std::move(packet));
    if (!sent) state.SkipWithError("send refused");
    auto taken = data.consumer.try_pop();  // the worker's side: the hold goes back
    benchmark::DoNotOptimize(taken);
    client.completed_ordinal = client.last_data_ordinal;
    ++packets;
  }
  const std::uint64_t allocations = bench_support::allocations() - before;
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocations) / static_cast<double>(packets ? packets : 1);
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_SendCheckerPacket);

}  // namespace
