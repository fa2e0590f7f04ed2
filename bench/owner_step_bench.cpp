// Packets per second through the whole socket owner step: one native source prepared as the
// runtime prepares it (its own socket on loopback, the callback owner, the engine with its packet
// callback), an open capture authority, the packet pool, and receive_step rounds that read each
// datagram into a pool slot, check the authority, deliver it to the engine and stage it into a
// capture tail. Compare with BM_EngineReceive (the engine alone on the same traffic). Reports
// lost packets and allocations per packet and per 100 ms analysis window: the source is analysed,
// and its kernel allocates only when a window completes (the published observation and its
// history point), so the receive and staging path itself must stay at 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "allocation_counter.hpp"
#include "rtc/receive_step.hpp"

namespace {

constexpr int kStepBatch = 256;
constexpr std::uint32_t kStepChannels = 8;
constexpr std::uint32_t kStepFrames = 48;
constexpr std::size_t kStepPayload = kStepChannels * kStepFrames * 3;

struct CountingTail final : rtc::CaptureTail {
  std::uint64_t packets = 0;
  std::uint8_t handoff(rtc::PacketLease* lease, const rtc::NativePacketRecord&) override {
    if (lease != nullptr) ++packets;
    return 0;
  }
};

void BM_OwnerReceiveStep(benchmark::State& state) {
  const pcm::TimingBinding binding{{1}, 1};
  CountingTail tail;
  rtc::PreparationInputs in;
  in.source.source_id = "bench-step";
  in.source.label = "Bench";
  in.source.channels = kStepChannels;
  in.source.sample_rate = 48000;
  in.source.samples_per_packet = kStepFrames;
  in.source.format = config::PcmFormat::L24;
  in.source.payload_type = 97;
  in.source.ssrc = 0x5EED;
  in.source.address = config::Ipv4Address{{127, 0, 0, 1}};
  in.source.port = static_cast<std::uint16_t>(41000 + ::getpid() % 2000);
  in.source.media_interface = "lo";
  in.binding = &binding;
  in.tail = &tail;
  auto prepared = rtc::prepare_native_source(std::move(in), rtc::PreparationKind::Analysed);
  if (!prepared) return state.SkipWithError(prepared.error().c_str());
  auto source = std::make_unique<rtc::OwnerSourceState>(std::move(*prepared));
  int size = 8 << 20;
  ::setsockopt(source->sockets[0].socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  auto authority = std::make_shared<rtc::AuthorityRecord>();
  authority->source_id = source->owner->source_id;
  authority->instance_key = source->owner->instance_token;
  authority->epoch_a = std::make_shared<std::atomic<std::uint64_t>>(1);
  authority->epoch_b = std::make_shared<std::atomic<std::uint64_t>>(1);
  authority->state = std::make_shared<std::atomic<std::uint8_t>>(0);
  authority->expected_epoch_a = authority->expected_epoch_b = 1;
  rtc::rewrite_authority_window(*authority, {1, 1, UINT64_MAX, UINT64_MAX, 3});
  source->owner->authority = authority;

  rtc::ReceiveOwner owner;
  owner.pool = rtc::PacketPool(512, 1540);
  owner.has_source_column = true;
  rtc::install_sources(owner, {source.get()});
  if (!rtc::activate_owner(owner, {{source->owner->source_id, source->owner->instance_token, 1}}))
    return state.SkipWithError("activation refused");

  common::UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(source->owner->source.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<std::uint8_t, 12 + kStepPayload> packet{};
  packet[0] = 0x80;
  packet[1] = 97;
  for (int b = 0; b < 4; ++b) packet[8 + b] = static_cast<std::uint8_t>(0x5EED >> (24 - 8 * b));
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint64_t sent = 0, allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kStepBatch; ++i, ++sequence, timestamp += kStepFrames, ++sent) {
      packet[2] = static_cast<std::uint8_t>(sequence >> 8);
      packet[3] = static_cast<std::uint8_t>(sequence);
      for (int b = 0; b < 4; ++b)
        packet[4 + b] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * b));
      ::sendto(sender.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    state.ResumeTiming();
    const std::uint64_t before = bench_support::allocations();
    // One datagram per socket per step: a batch takes a step per packet.
    for (int i = 0; i < kStepBatch; ++i)
      if (!rtc::receive_step(owner)) return state.SkipWithError("the owner step failed");
    allocations += bench_support::allocations() - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(source->counters.datagrams));
  state.counters["lost"] = static_cast<double>(sent - tail.packets);
  state.counters["allocs_per_packet"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(tail.packets ? tail.packets : 1));
  const double windows = static_cast<double>(tail.packets) * kStepFrames / 4800.0;
  state.counters["allocs_per_window"] =
      benchmark::Counter(static_cast<double>(allocations) / (windows > 0 ? windows : 1));
}
BENCHMARK(BM_OwnerReceiveStep)->UseRealTime();

}  // namespace
