// Packets per second on one thread through the native capture engine, against a bare recvmsg
// loop on the same traffic: 1 ms L24 packets of 8 channels at 48 kHz sent over loopback in
// batches of 256 (the sending is not timed), then received and, in the engine case, handed to
// the engine with a sink that takes every delivery. The goal is at least 0.8 of the bare rate
// with no loss and no allocation on the packet path (both are reported as counters).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "allocation_counter.hpp"
#include "capture_engine.h"
#include "common/unique_fd.hpp"

namespace {

constexpr int kBatch = 256;
constexpr std::uint32_t kChannels = 8;
constexpr std::uint32_t kFrames = 48;
constexpr std::size_t kPayload = kChannels * kFrames * 3;
constexpr std::uint32_t kSsrc = 0x5EED;
constexpr std::size_t kSlotBytes = 1540;

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// A sender and a receiver bound on loopback, with room for a whole batch.
struct LoopbackPair {
  common::UniqueFd receiver, sender;
  sockaddr_in to{};
  bool ok = false;

  LoopbackPair() {
    receiver.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sender.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!receiver || !sender) return;
    int size = 8 << 20;
    ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(receiver.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    socklen_t len = sizeof to;
    ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&to), &len);
    ok = true;
  }

  std::uint32_t timestamp = 0;

  // Sends one batch of consecutive RTP packets starting at `sequence`.
  void send_batch(std::uint16_t& sequence) {
    std::array<std::uint8_t, 12 + kPayload> packet{};
    packet[0] = 0x80;
    packet[1] = 97;
    for (int i = 0; i < kBatch; ++i, ++sequence, timestamp += kFrames) {
      const std::uint32_t ts = timestamp;
      packet[2] = static_cast<std::uint8_t>(sequence >> 8);
      packet[3] = static_cast<std::uint8_t>(sequence);
      for (int b = 0; b < 4; ++b) {
        packet[4 + b] = static_cast<std::uint8_t>(ts >> (24 - 8 * b));
        packet[8 + b] = static_cast<std::uint8_t>(kSsrc >> (24 - 8 * b));
      }
      packet[12 + (i % kPayload)] = static_cast<std::uint8_t>(i);
      ::sendto(sender.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
  }
};

// One non-blocking recvmsg into `buffer`; the length, or -1.
ssize_t receive_one(int fd, std::uint8_t* buffer) {
  iovec iov{buffer, kSlotBytes};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return ::recvmsg(fd, &msg, MSG_DONTWAIT);
}

void BM_BareRecvmsg(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.ok) return state.SkipWithError("no loopback sockets");
  std::vector<std::uint8_t> buffer(kSlotBytes);
  std::uint16_t sequence = 0;
  std::uint64_t received = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pair.send_batch(sequence);
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) {
      const ssize_t n = receive_one(pair.receiver.get(), buffer.data());
      if (n <= 0) break;
      const std::uint64_t arrival = monotonic_ns();
      benchmark::DoNotOptimize(arrival);
      received += 1;
      bytes += static_cast<std::uint64_t>(n);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.counters["lost"] =
      static_cast<double>(static_cast<std::uint64_t>(state.iterations()) * kBatch - received);
}
BENCHMARK(BM_BareRecvmsg)->UseRealTime();

// The receive pool: slots lent to the engine and given back by the release function.
struct Pool {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(512 * kSlotBytes);
  std::array<bool, 512> busy{};
  std::size_t cursor = 0;
  std::uint64_t exhausted = 0;

  static void release(void* owner, std::size_t) {
    // The owner token is the slot's busy flag.
    *static_cast<bool*>(owner) = false;
  }
  // A free slot, or -1.
  int claim() {
    for (std::size_t n = 0; n < busy.size(); ++n) {
      const std::size_t i = (cursor + n) % busy.size();
      if (!busy[i]) {
        busy[i] = true;
        cursor = i + 1;
        return static_cast<int>(i);
      }
    }
    exhausted += 1;
    return -1;
  }
};

struct Counts {
  std::uint64_t delivered = 0;
  NativeStatusReport last{};
};

int take_delivery(void* owner, NativeBuffer* handle, const NativeSinkDescriptor*) {
  static_cast<Counts*>(owner)->delivered += 1;
  if (handle != nullptr) native_c_release_buffer(handle);
  return 0;
}
int keep_report(void* owner, const NativeStatusReport* r) {
  static_cast<Counts*>(owner)->last = *r;
  return 0;
}
int drop_block(void*, const NativePcmBlockHeader*, const std::uint8_t*, std::size_t,
               const NativePcmBlockDescriptor*) {
  return 0;
}

void BM_EngineReceive(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.ok) return state.SkipWithError("no loopback sockets");
  NativeSourceConfig c{};
  c.version = NATIVE_CONFIG_VERSION;
  c.size = NATIVE_CONFIG_SIZE;
  c.channels = kChannels;
  c.sample_rate = 48000;
  c.format = NATIVE_FORMAT_L24;
  c.frames_per_packet = kFrames;
  c.payload_type = 97;
  c.expected_ssrc = kSsrc;
  c.legs = 1;
  c.reserved = 1;
  c.binding_handle = 1;
  c.binding_identity[0] = 1;
  std::strcpy(c.name, "bench");
  Counts counts;
  NativeCallbacks callbacks{&counts, drop_block, keep_report, nullptr, nullptr};
  NativeEngine* engine = nullptr;
  NativePreparedInfo info{};
  if (native_c_create(&c, &callbacks, &engine, &info) != 0 ||
      native_c_attach_sink(engine, &counts, take_delivery) != 0)
    return state.SkipWithError("engine refused the configuration");
  Pool pool;
  std::uint16_t sequence = 0;
  std::uint64_t received = 0, allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pair.send_batch(sequence);
    state.ResumeTiming();
    const std::uint64_t before = bench_support::allocations();
    for (int i = 0; i < kBatch; ++i) {
      const int slot = pool.claim();
      if (slot < 0) break;
      std::uint8_t* data = pool.bytes.data() + static_cast<std::size_t>(slot) * kSlotBytes;
      const ssize_t n = receive_one(pair.receiver.get(), data);
      if (n <= 0) {
        pool.busy[static_cast<std::size_t>(slot)] = false;
        break;
      }
      const std::uint64_t arrival = monotonic_ns();
      NativeBuffer handle{
          data, static_cast<std::size_t>(n), &pool.busy[slot], Pool::release, arrival, arrival};
      if (native_c_receive(engine, 0, &handle) != 0) {
        state.SkipWithError("the engine failed");
        break;
      }
      received += 1;
    }
    native_c_service(engine);
    allocations += bench_support::allocations() - before;
  }
  native_c_retire(engine);
  const NativeStatusReport& r = counts.last;
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.counters["lost"] = static_cast<double>(r.counters[NATIVE_SEQUENCE_SKIPS] +
                                               r.counters[NATIVE_INVALID] + pool.exhausted);
  state.counters["delivered"] = static_cast<double>(counts.delivered);
  state.counters["allocs_per_packet"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(received ? received : 1));
  native_c_destroy(&engine);
}
BENCHMARK(BM_EngineReceive)->UseRealTime();

}  // namespace
