// The PCM checker against a real sender: GStreamer's rtpL24pay sends a sine across a veth pair
// between two network namespaces, a test owner thread in the monitor's namespace receives into a
// packet pool and drives the native capture engine, and the packets its sink hands back, each
// with the engine's own lease, are checked on a real "pcm-check-" thread. The checker's 100 ms
// peak and RMS per channel equal sox's statistics of the same samples, trimmed to the same 4800
// frames.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/checker_thread.hpp"
#include "rtc/native_packet.hpp"
#include "rtc/packet_pool.hpp"
#include "support/native_engine.hpp"
#include "support/pcm_checker.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/veth_namespaces.hpp"

namespace rtc {
namespace {

using test_support::run_program;

constexpr const char* kCheckerPeerGroup = "239.77.32.1";
constexpr std::uint16_t kCheckerPeerPort = 5006;
constexpr std::uint32_t kCheckerPeerChannels = 8;

std::uint64_t checker_peer_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Receives the group in the monitor's namespace into a packet pool and keeps every packet the
// engine's sink hands back: its own lease of the datagram with the record of its audio.
class PacketOwner {
 public:
  explicit PacketOwner(std::string ns) : ns_(std::move(ns)) {}
  ~PacketOwner() { finish(); }

  bool start() {
    thread_ = std::thread([this] { run(); });
    while (state_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return state_.load() == 1;
  }
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  std::vector<CheckerPacket> packets;
  std::uint64_t gaps = 0;

 private:
  static constexpr std::size_t kSlots = 1100, kSlotBytes = 2048;

  static int report(void*, const NativeStatusReport*) { return 0; }
  static int block(void*, const NativePcmBlockHeader*, const std::uint8_t*, std::size_t,
                   const NativePcmBlockDescriptor*) {
    return 0;
  }
  static int sink(void* owner, NativeBuffer* handle, const NativeSinkDescriptor* d) {
    auto* self = static_cast<PacketOwner*>(owner);
    const NativePacketRecord record = packet_record_from_sink(*d);
    if (is_gap_record(record) || handle == nullptr) {
      ++self->gaps;
      return 0;
    }
    CheckerPacket packet;
    packet.lease = PacketLease::from_native(*handle);
    packet.record = record;
    self->packets.push_back(std::move(packet));
    return 0;
  }

  void run() {
    const int nsfd = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return fail(nsfd);
    ::close(nsfd);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1, zero = 0, size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kCheckerPeerPort);
    ::inet_pton(AF_INET, kCheckerPeerGroup, &sa.sin_addr);
    ip_mreq mreq{};
    mreq.imr_multiaddr = sa.sin_addr;
    ::inet_pton(AF_INET, "10.77.0.1", &mreq.imr_interface);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
      return fail(fd);
    NativeSourceConfig config =
        test_support::NativeHarness::config(NATIVE_FORMAT_L24, kCheckerPeerChannels, 48);
    config.learn_ssrc = 1;
    NativeCallbacks callbacks{this, block, report, nullptr, nullptr};
    NativeEngine* engine = nullptr;
    NativePreparedInfo info{};
    if (native_c_create(&config, &callbacks, &engine, &info) != 0 ||
        native_c_attach_sink(engine, this, sink) != 0)
      return fail(fd);
    state_.store(1);
    std::uint64_t last_packet = checker_peer_now();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1);
      for (;;) {
        PacketSlot* slot = claim_slot(pool_);
        if (slot == nullptr) break;
        const ssize_t n = ::recv(fd, slot->buffer(), kSlotBytes, MSG_DONTWAIT);
        if (n <= 0) {
          free_claimed_slot(*slot, 0);
          break;
        }
        const std::uint64_t arrival = checker_peer_now();
        last_packet = arrival;
        auto lease = make_lease(*slot, static_cast<std::size_t>(n), static_cast<std::size_t>(n),
                                arrival, arrival);
        if (!lease) break;
        NativeBuffer b = lease->into_native();
        (void)native_c_receive(engine, 0, &b);
      }
      native_c_service(engine);
      if (stop_.load() && checker_peer_now() - last_packet > 300'000'000) break;
    }
    native_c_destroy(&engine);
    ::close(fd);
  }

  void fail(int fd) {
    if (fd >= 0) ::close(fd);
    state_.store(2);
  }

  // The packets outlive the thread: the checker releases their holds.
  PacketPool pool_{kSlots, kSlotBytes};
  std::string ns_;
  std::thread thread_;
  std::atomic<int> state_{0};
  std::atomic<bool> stop_{false};
};

bool checker_peer_present(const char* program) {
  return run_program({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

// sox's per-channel "Pk lev dB" and "RMS lev dB" of frames [first, first + 4800).
std::map<std::string, std::vector<double>> sox_block_stats(const std::string& raw,
                                                           std::uint64_t first) {
  const auto stats = run_program({"sh", "-c",
                                  "sox -t raw -r 48000 -e signed -b 24 -B -c 8 " + raw +
                                      " -n trim " + std::to_string(first) + "s 4800s stats 2>&1"});
  std::map<std::string, std::vector<double>> rows;
  if (stats.status != 0) return rows;
  std::istringstream lines(stats.out);
  for (std::string line; std::getline(lines, line);) {
    for (const char* key : {"Pk lev dB", "RMS lev dB"}) {
      if (line.rfind(key, 0) != 0) continue;
      std::istringstream values(line.substr(std::strlen(key)));
      std::vector<double> v;
      for (double x; values >> x;) v.push_back(x);
      rows[key] = v;
    }
  }
  return rows;
}

TEST(RtcCheckerPeers, GStreamerL24BlocksMeasureAsSoxDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!checker_peer_present("gst-launch-1.0") || !checker_peer_present("sox"))
    GTEST_SKIP() << "gst-launch-1.0 or sox missing";
  test_support::VethNamespaces veth;
  switch (veth.make("tchk", "vchk")) {
    case test_support::VethNamespaces::Made::NoNamespaces:
      GTEST_SKIP() << "cannot make network namespaces here";
    case test_support::VethNamespaces::Made::NoPair:
      FAIL() << "could not join the namespaces with a veth pair";
    case test_support::VethNamespaces::Made::Yes:
      break;
  }
  PacketOwner owner(veth.monitor_ns);
  ASSERT_TRUE(owner.start());
  std::ostringstream sender;
  sender << "gst-launch-1.0 -q audiotestsrc is-live=true wave=sine freq=997 volume=0.5 "
            "num-buffers=1000 samplesperbuffer=48 ! audio/x-raw,format=S24BE,rate=48000,channels="
         << kCheckerPeerChannels
         << " ! rtpL24pay pt=97 min-ptime=1000000 max-ptime=1000000 ! udpsink host="
         << kCheckerPeerGroup << " port=" << kCheckerPeerPort << " ttl-mc=1 auto-multicast=false";
  ASSERT_EQ(run_program({"ip", "netns", "exec", veth.peer_ns, "sh", "-c", sender.str()}).status, 0);
  owner.finish();
  ASSERT_GE(owner.packets.size(), 300u);
  EXPECT_EQ(owner.gaps, 0u);

  // The samples as they came on the wire, for sox.
  test_support::TempDir dir;
  const std::string raw = dir.path() + "/pcm.raw";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const CheckerPacket& packet : owner.packets)
      out.write(reinterpret_cast<const char*>(packet.lease.data + packet.record.payload_offset),
                static_cast<std::streamsize>(packet.record.payload_bytes));
  }
  const std::size_t sent = owner.packets.size();

  // A real checker thread with one edge and one worker.
  test_support::CheckerRig rig =
      test_support::make_checker_rig({1, 2, 3, 1}, 48'000, kCheckerPeerChannels, 256);
  auto commands = SpscRing::with_capacity<CheckerCommand>(2).value();
  auto replies = SpscRing::with_capacity<CheckerReply>(2).value();
  auto topology = std::make_unique<CheckerTopology>();
  topology->edges.emplace_back();
  topology->edges[0].commands = std::move(commands.consumer);
  topology->edges[0].replies = std::move(replies.producer);
  topology->slots = CheckerSlotTable::with_length(1);
  CheckerCommand attach;
  attach.request = 1;
  attach.identity = rig.identity();
  attach.worker = std::move(rig.worker);
  ASSERT_TRUE(commands.producer.try_push(std::move(attach)).has_value());
  auto growth = SpscRing::with_capacity<CheckerGrowthMessage>(1).value();
  auto stop = common::make_stop_flag();
  auto thread = start_checker_thread(0, std::move(growth.consumer), stop);
  ASSERT_TRUE(thread);
  ASSERT_TRUE(growth.producer.try_push(CheckerGrowthMessage{std::move(topology)}).has_value());

  std::vector<MeasurementLane> lanes;
  std::size_t done = 0;
  auto collect = [&] {
    for (auto& output : rig.drain()) {
      if (auto* full = std::get_if<OutFullBlock>(&output)) lanes.push_back(full->lane);
      if (auto* partial = std::get_if<OutPartialBlock>(&output)) lanes.push_back(partial->lane);
      if (std::holds_alternative<OutPacketDone>(output)) ++done;
    }
  };
  // Each packet goes to the worker with the engine's own lease: its hold is the checker's now.
  for (CheckerPacket& packet : owner.packets) {
    CheckerDataRecord record{std::move(packet), rig.worker_identity, rig.next_ordinal};
    for (;;) {
      auto pushed = rig.data.try_push(std::move(record));
      if (pushed) break;
      record = std::move(pushed.error().record);  // a full ring hands the packet back
      collect();
      ::usleep(100);
    }
    ++rig.next_ordinal;
    collect();
  }
  for (int i = 0; i < 20000 && done < sent; ++i) {
    collect();
    ::usleep(100);
  }
  stop->raise();
  auto result = join_checker_thread(*thread);
  EXPECT_EQ(result.kind, CheckerThreadResult::Kind::Stopped);
  ASSERT_EQ(done, sent);
  ASSERT_GE(lanes.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(lanes[k].block_sequence, k + 1);
    EXPECT_EQ(lanes[k].frames, 4800);
    const auto rows = sox_block_stats(raw, k * 4800);
    ASSERT_EQ(rows.count("Pk lev dB"), 1u);
    ASSERT_EQ(rows.at("Pk lev dB").size(), kCheckerPeerChannels + 1);  // overall, then channels
    for (std::uint32_t c = 0; c < kCheckerPeerChannels; ++c) {
      const double peak_db = 20 * std::log10(lanes[k].peak[c] / 8388608.0);
      const double rms_db = 10 * std::log10(static_cast<double>(lanes[k].sum_squares[c]) / 4800.0 /
                                            (8388608.0 * 8388608.0));
      EXPECT_NEAR(peak_db, rows.at("Pk lev dB")[1 + c], 0.01) << c;
      EXPECT_NEAR(rms_db, rows.at("RMS lev dB")[1 + c], 0.01) << c;
    }
  }
}

}  // namespace
}  // namespace rtc
