// The socket owner loop against bare baselines. A command round trip (push, owner turn, reply
// popped) against a bare two-thread ring ping-pong; and packets per second of one owner thread
// capturing a real loopback source, timing off and on, against the bare recvmsg loop of the
// capture engine benchmark (BM_BareRecvmsg). Goal: the owner keeps at least 0.8 of the bare
// loop's rate with no loss. The same owner with owner commands arriving at 10 per second (a
// source read, a quality read and an alarm control in turn) against itself without them:
// goal no loss and within 5 %.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "rtc/authority.hpp"
#include "rtc/local_owner_loop.hpp"
#include "rtc/source_native_close.hpp"

namespace {

using namespace std::chrono_literals;

void BM_BareRingPingPong(benchmark::State& state) {
  auto there = rtc::SpscRing::with_capacity<rtc::OwnerCommand>(2);
  auto back = rtc::SpscRing::with_capacity<rtc::OwnerReply>(2);
  std::atomic<bool> done{false};
  std::thread peer([&, in = std::move(there->consumer), out = std::move(back->producer)]() mutable {
    while (!done.load(std::memory_order_relaxed)) {
      auto c = in.try_pop();
      if (c.kind != rtc::SpscPopKind::Item) continue;
      rtc::OwnerReply r;
      r.kind = c.item->kind;
      while (!out.try_push(r)) {
      }
    }
  });
  rtc::OwnerCommand c;
  c.kind = 5;
  for (auto _ : state) {
    while (!there->producer.try_push(c)) {
    }
    for (;;) {
      auto r = back->consumer.try_pop();
      if (r.kind == rtc::SpscPopKind::Item) break;
    }
  }
  done = true;
  peer.join();
}
BENCHMARK(BM_BareRingPingPong)->UseRealTime();

// The rings and control words of one benchmark owner, with the loop arguments that hold the
// owner's ends of them; the benchmark keeps the other ends.
struct BenchOwnerRig {
  std::shared_ptr<rtc::RuntimeTopology> runtime;
  std::shared_ptr<rtc::OwnerControl> control = std::make_shared<rtc::OwnerControl>();
  std::shared_ptr<rtc::WakeSignal> park = std::make_shared<rtc::WakeSignal>();
  std::optional<rtc::SpscPair<rtc::OwnerCommand>> commands;
  std::optional<rtc::SpscPair<rtc::OwnerReply>> replies;
  std::optional<rtc::SpscPair<rtc::OwnerReadinessReport>> readiness;
  std::optional<rtc::SpscPair<rtc::RuntimeEvent>> events;
  rtc::OwnerLoopArgs args;

  BenchOwnerRig(std::uint64_t packet_slots, std::uint64_t datagram_bytes,
                std::uint64_t publication_depth, std::uint64_t event_depth)
      : runtime(*rtc::RuntimeTopology::make(1, 1)),
        commands(*rtc::SpscRing::with_capacity<rtc::OwnerCommand>(2)),
        replies(*rtc::SpscRing::with_capacity<rtc::OwnerReply>(2)),
        readiness(*rtc::SpscRing::with_capacity<rtc::OwnerReadinessReport>(1)),
        events(*rtc::SpscRing::with_capacity<rtc::RuntimeEvent>(event_depth)) {
    args.runtime = runtime;
    args.control = control;
    args.park = park;
    args.commands = std::move(commands->consumer);
    args.replies = std::move(replies->producer);
    args.readiness = std::move(readiness->producer);
    args.events = std::move(events->producer);
    args.descriptor.packet_slots = packet_slots;
    args.descriptor.datagram_bytes = datagram_bytes;
    args.descriptor.pool_bytes = *rtc::packet_pool_bytes(packet_slots, datagram_bytes);
    args.descriptor.publication_depth = publication_depth;
  }
};

// An owner thread with no source, activated; each iteration is one command and its reply.
void BM_OwnerCommandRoundTrip(benchmark::State& state) {
  BenchOwnerRig rig(4, 1500, 2, 2);
  auto& control = rig.control;
  auto& park = rig.park;
  auto& commands = rig.commands;
  auto& replies = rig.replies;
  auto& args = rig.args;
  args.poll_interval = 1ms;
  args.hooks.apply_command =
      [](rtc::IoOwner&, const rtc::OwnerCommand& c) -> std::expected<rtc::OwnerReply, std::string> {
    rtc::OwnerReply r;
    r.kind = c.kind;
    return r;
  };
  args.hooks.receive = [](rtc::IoOwner&) -> std::expected<bool, std::string> { return false; };
  auto exit = std::async(std::launch::async, [&] { return rtc::run_owner(std::move(args)); });
  rtc::OwnerCommand activate;
  activate.kind = rtc::kOwnerActivateKind;
  activate.grants = std::make_shared<rtc::ActivationGrantList>();
  (void)commands->producer.try_push(activate);
  park->signal();
  for (;;)
    if (replies->consumer.try_pop().kind == rtc::SpscPopKind::Item) break;
  rtc::OwnerCommand c;
  c.kind = 5;
  for (auto _ : state) {
    while (!commands->producer.try_push(c)) {
    }
    park->signal();
    for (;;)
      if (replies->consumer.try_pop().kind == rtc::SpscPopKind::Item) break;
  }
  control->stop.raise();
  park->signal();
  exit.get();
}
BENCHMARK(BM_OwnerCommandRoundTrip)->UseRealTime();

constexpr int kLoopBatch = 256;
constexpr std::uint32_t kLoopFrames = 48;
constexpr std::uint32_t kLoopChannels = 8;

struct LoopTail final : rtc::CaptureTail {
  std::atomic<std::uint64_t> packets{0};
  std::uint8_t handoff(rtc::PacketLease* lease, const rtc::NativePacketRecord&) override {
    if (lease != nullptr) packets.fetch_add(1, std::memory_order_release);
    return 0;
  }
};

// The command of turn `n` of the control stand-in: a source read, a quality read of the
// source, an alarm control for it.
rtc::OwnerCommand bench_control_command(std::uint64_t n, const rtc::ReadinessEntry& source) {
  if (n % 3 == 0) return rtc::source_read_command();
  if (n % 3 == 1) {
    auto q = std::make_shared<rtc::QualityReadPayload>();
    q->source_id = source.source_id;
    q->origin_token = source.instance_token;
    q->request_id = n;
    q->query_id = n;
    q->cutoff_ns = UINT64_MAX;
    return rtc::quality_read_command(std::move(q));
  }
  rtc::LocalAlarmControl control;
  control.source_id = source.source_id;
  control.operation_id = n;
  return rtc::alarm_control_command({}, control);
}

// One owner thread capturing one L24 source on loopback; state.range(0) switches timing on,
// state.range(1) the owner commands at 10 per second.
void BM_OwnerLoopPackets(benchmark::State& state) {
  const bool timing = state.range(0) != 0;
  const bool with_controls = state.range(1) != 0;
  const auto port = static_cast<std::uint16_t>(43000 + ::getpid() % 2000);
  LoopTail tail;
  BenchOwnerRig rig(512, 1540, 4, 8);
  auto& runtime = rig.runtime;
  auto& control = rig.control;
  auto& park = rig.park;
  auto& commands = rig.commands;
  auto& replies = rig.replies;
  auto& readiness = rig.readiness;
  auto& args = rig.args;
  rtc::SourceLaunchRecord record;
  record.source.source_id = "bench-loop";
  record.source.label = "Bench";
  record.source.channels = kLoopChannels;
  record.source.sample_rate = 48000;
  record.source.samples_per_packet = kLoopFrames;
  record.source.format = config::PcmFormat::L24;
  record.source.payload_type = 97;
  record.source.ssrc = 0x5EED;
  record.source.address = config::Ipv4Address{{127, 0, 0, 1}};
  record.source.port = port;
  record.source.media_interface = "lo";
  record.source_nonce.fill(1);
  record.source_binding = 1;
  record.registration_sequence = 1;
  args.descriptor.sources.push_back(record);
  args.poll_interval = 1ms;
  args.hooks.preparation_inputs = [&](rtc::PreparationInputs& in) { in.tail = &tail; };
  args.hooks.authority = [](const rtc::OwnerSourceState& s) {
    int size = 8 << 20;
    ::setsockopt(s.sockets[0].socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    auto a = std::make_shared<rtc::AuthorityRecord>();
    a->source_id = s.owner->source_id;
    a->instance_key = s.owner->instance_token;
    a->epoch_a = std::make_shared<std::atomic<std::uint64_t>>(1);
    a->epoch_b = std::make_shared<std::atomic<std::uint64_t>>(1);
    a->state = std::make_shared<std::atomic<std::uint8_t>>(0);
    a->expected_epoch_a = a->expected_epoch_b = 1;
    rtc::rewrite_authority_window(*a, {1, 1, UINT64_MAX, UINT64_MAX, 3});
    return std::shared_ptr<const rtc::AuthorityRecord>(a);
  };
  args.hooks.getenv = [timing](const char*) -> const char* { return timing ? "1" : nullptr; };
  auto exit = std::async(std::launch::async, [&] { return rtc::run_owner(std::move(args)); });
  std::optional<rtc::OwnerReadinessReport> ready;
  while (!ready) {
    auto p = readiness->consumer.try_pop();
    if (p.kind == rtc::SpscPopKind::Item) ready = std::move(p.item);
    if (p.kind == rtc::SpscPopKind::Closed) return state.SkipWithError("owner ended");
  }
  if (ready->startup_failure || ready->entries.size() != 1)
    return state.SkipWithError(ready->startup_failure.value_or("no source").c_str());
  rtc::OwnerCommand activate;
  activate.kind = rtc::kOwnerActivateKind;
  activate.grants = std::make_shared<rtc::ActivationGrantList>();
  activate.grants->grants.push_back(
      {ready->entries[0].source_id, ready->entries[0].instance_token, 1});
  (void)commands->producer.try_push(activate);
  park->signal();
  for (;;)
    if (replies->consumer.try_pop().kind == rtc::SpscPopKind::Item) break;
  (void)runtime->start_running();
  park->signal();

  // From here on the control stand-in is the command lane's only producer and reply reader.
  std::atomic<bool> controls_done{false};
  std::atomic<std::uint64_t> controls_answered{0};
  std::thread controller;
  if (with_controls) {
    controller = std::thread([&, entry = ready->entries[0]] {
      auto next = std::chrono::steady_clock::now();
      for (std::uint64_t n = 1; !controls_done.load(std::memory_order_relaxed); ++n) {
        if (commands->producer.try_push(bench_control_command(n, entry))) park->signal();
        while (replies->consumer.try_pop().kind == rtc::SpscPopKind::Item)
          controls_answered.fetch_add(1, std::memory_order_relaxed);
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
    });
  }

  common::UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<std::uint8_t, 12 + kLoopChannels * kLoopFrames * 3> packet{};
  packet[0] = 0x80;
  packet[1] = 97;
  for (int b = 0; b < 4; ++b) packet[8 + b] = static_cast<std::uint8_t>(0x5EED >> (24 - 8 * b));
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLoopBatch; ++i, ++sequence, timestamp += kLoopFrames, ++sent) {
      packet[2] = static_cast<std::uint8_t>(sequence >> 8);
      packet[3] = static_cast<std::uint8_t>(sequence);
      for (int b = 0; b < 4; ++b)
        packet[4 + b] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * b));
      ::sendto(sender.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    // The batch is done when the owner has handed every datagram to the tail.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (tail.packets.load(std::memory_order_acquire) < sent &&
           std::chrono::steady_clock::now() < deadline) {
    }
  }
  controls_done = true;
  if (controller.joinable()) controller.join();
  control->stop.raise();
  park->signal();
  exit.get();
  state.SetItemsProcessed(static_cast<std::int64_t>(tail.packets.load()));
  state.counters["lost"] = static_cast<double>(sent - tail.packets.load());
  state.counters["commands_answered"] = static_cast<double>(controls_answered.load());
}
BENCHMARK(BM_OwnerLoopPackets)->Args({0, 0})->Args({1, 0})->Args({0, 1})->UseRealTime();

}  // namespace
