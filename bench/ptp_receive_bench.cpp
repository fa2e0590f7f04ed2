// Cost of one receive from the PTP capture's four multicast sockets on the capture owner
// thread: with all four quiet (the owner's usual poll) and with datagrams waiting. Neither path
// may allocate. The datagram case opens the real sockets on ports 319 and 320 in a network
// namespace of its own, entered by this thread alone and left again, so it needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "allocation_counter.hpp"

#include "common/unique_fd.hpp"
#include "ptp/udp.hpp"

namespace {

void BM_PtpReceiveQuiet(benchmark::State& state) {
  ptp::PtpSocketSet set;
  for (auto& fd : set.descriptors)
    fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  set.interface_index = 1;
  std::vector<std::uint8_t> buffer(65535);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench_support::allocations();
    auto got = ptp::receive_ptp_datagram(set, buffer);
    allocations += bench_support::allocations() - before;
    if (!got || *got) {
      state.SkipWithError("quiet sockets gave something");
      return;
    }
    benchmark::DoNotOptimize(got);
  }
  state.counters["allocs_per_receive"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PtpReceiveQuiet);

// The four sockets and a sender on the loopback of a private network namespace; the calling
// thread is back in its own namespace when this returns.
struct PrivateSockets {
  std::optional<ptp::PtpSocketSet> set;
  common::UniqueFd sender;
  const char* failure = nullptr;
};

PrivateSockets open_private_sockets() {
  PrivateSockets out;
  common::UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!home || ::unshare(CLONE_NEWNET) != 0) {
    out.failure = "needs root for a network namespace";
    return out;
  }
  {
    common::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ::ioctl(control.get(), SIOCGIFFLAGS, &request);
    request.ifr_flags |= IFF_UP | IFF_MULTICAST;
    ::ioctl(control.get(), SIOCSIFFLAGS, &request);
    auto set = ptp::open_own_ptp_sockets(::if_nametoindex("lo"));
    if (set) out.set = std::move(*set);
    out.sender.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(out.sender.get(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
  }
  if (::setns(home.get(), CLONE_NEWNET) != 0) std::abort();  // never run on elsewhere
  if (!out.set) out.failure = "cannot open the PTP sockets";
  return out;
}

void BM_PtpReceiveDatagram(benchmark::State& state) {
  PrivateSockets sockets = open_private_sockets();
  if (sockets.failure != nullptr) {
    state.SkipWithError(sockets.failure);
    return;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(320);
  group.sin_addr.s_addr = ptp::multicast_group(1);
  const std::uint8_t announce[64] = {0x0b, 0x02};
  constexpr int kBatch = 64;
  std::vector<std::uint8_t> buffer(65535);
  std::uint64_t allocations = 0;
  int waiting = 0;
  for (auto _ : state) {
    if (waiting == 0) {
      state.PauseTiming();
      for (int i = 0; i < kBatch; ++i)
        ::sendto(sockets.sender.get(), announce, sizeof announce, 0,
                 reinterpret_cast<const sockaddr*>(&group), sizeof group);
      waiting = kBatch;
      state.ResumeTiming();
    }
    const std::uint64_t before = bench_support::allocations();
    auto got = ptp::receive_ptp_datagram(*sockets.set, buffer);
    allocations += bench_support::allocations() - before;
    if (got && !*got) {
      // Loopback delivery may trail the send by a moment.
      state.PauseTiming();
      pollfd wait{sockets.set->descriptors[1].get(), POLLIN, 0};
      ::poll(&wait, 1, 1000);
      state.ResumeTiming();
      got = ptp::receive_ptp_datagram(*sockets.set, buffer);
    }
    if (!got || !*got) {
      state.SkipWithError("a datagram sent was not received");
      return;
    }
    --waiting;
    benchmark::DoNotOptimize(got);
  }
  state.counters["allocs_per_receive"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PtpReceiveDatagram);

}  // namespace
