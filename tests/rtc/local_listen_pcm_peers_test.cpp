// The listen PCM tap against a real sender: GStreamer sends a 1 kHz sine as L24 RTP across a veth
// pair between two network namespaces; a test owner thread in the monitor's namespace receives it
// into pool slots, drives the native capture engine, and taps every delivered packet. The listen
// frames that come out carry exactly the samples of the datagrams (decoded here on their own), in
// order, and each 10 ms frame holds ten cycles of the sine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/local_listen_pcm.hpp"
#include "rtc/packet_pool.hpp"
#include "support/native_engine.hpp"
#include "support/run_program.hpp"
#include "support/veth_namespaces.hpp"

namespace rtc {
namespace {

constexpr const char* kListenPeerGroup = "239.77.33.1";
constexpr std::uint16_t kListenPeerPort = 5008;
constexpr std::uint64_t kListenPeerListener = 11;

// Receives the group in the monitor's namespace into pool slots and taps every packet the engine
// delivers; the frames the tap stages are taken after every round, as the listen service would.
class ListenPeerOwner {
 public:
  explicit ListenPeerOwner(std::string ns) : ns_(std::move(ns)) {}
  ~ListenPeerOwner() { finish(); }

  bool start() {
    thread_ = std::thread([this] { run(); });
    while (state_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return state_.load() == 1;
  }
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // The selected channels of every delivered packet, as little-endian bytes in delivery order.
  std::vector<std::uint8_t> sent;
  // Where each packet's samples begin in `sent`, by the packet's arrival time.
  std::map<std::uint64_t, std::size_t> packet_starts;
  std::vector<listening::ListenFrame> frames;
  std::uint64_t gaps = 0;

 private:
  static int on_block(void*, const NativePcmBlockHeader*, const std::uint8_t*, std::size_t,
                      const NativePcmBlockDescriptor*) {
    return 0;
  }
  static int on_report(void*, const NativeStatusReport*) { return 0; }
  static int on_sink(void* owner, NativeBuffer* handle, const NativeSinkDescriptor* d) {
    auto* self = static_cast<ListenPeerOwner*>(owner);
    const NativePacketRecord record = packet_record_from_sink(*d);
    if (is_gap_record(record) || handle == nullptr) {
      ++self->gaps;
      return 0;
    }
    PacketLease lease = PacketLease::from_native(*handle);
    if (!self->armed_) {
      listening::ListenBinding binding;
      binding.profile = {"src-1", 2, 48'000, listening::SampleFormat::L24};
      binding.engine_run = std::string(32, 'c');
      binding.listen_generation = 1;
      binding.channels = {1, 2};
      binding.sample_format = listening::SampleFormat::L24;
      self->armed_ =
          arm_listen_tap(self->tap_, kListenPeerListener, binding, record.engine_word).has_value();
    }
    // The datagram's own samples, read here without the tap.
    self->packet_starts.emplace(record.ingress_time, self->sent.size());
    const std::uint8_t* payload = lease.data + record.payload_offset;
    for (std::uint64_t i = 0; i + 2 < record.payload_bytes; i += 3) {
      self->sent.push_back(payload[i + 2]);
      self->sent.push_back(payload[i + 1]);
      self->sent.push_back(payload[i]);
    }
    tap_listen_pcm(self->tap_, kListenPeerListener, "src-1", lease, record);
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
    sa.sin_port = htons(kListenPeerPort);
    ::inet_pton(AF_INET, kListenPeerGroup, &sa.sin_addr);
    ip_mreq mreq{};
    mreq.imr_multiaddr = sa.sin_addr;
    ::inet_pton(AF_INET, "10.77.0.1", &mreq.imr_interface);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
      return fail(fd);
    NativeSourceConfig config = test_support::NativeHarness::config(NATIVE_FORMAT_L24, 2, 48);
    config.learn_ssrc = 1;
    NativeCallbacks callbacks{this, on_block, on_report, nullptr, nullptr};
    NativeEngine* engine = nullptr;
    NativePreparedInfo info{};
    if (native_c_create(&config, &callbacks, &engine, &info) != 0 ||
        native_c_attach_sink(engine, this, on_sink) != 0)
      return fail(fd);
    PacketPool pool(256, 2048);
    state_.store(1);
    std::uint64_t last_packet = common::uptime_raw_now_ns();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1);
      for (;;) {
        PacketSlot* slot = claim_slot(pool);
        if (slot == nullptr) break;
        const ssize_t n = ::recv(fd, slot->buffer(), 2048, MSG_DONTWAIT);
        if (n <= 0) {
          free_claimed_slot(*slot, 0);
          break;
        }
        const std::uint64_t arrival = common::uptime_raw_now_ns();
        last_packet = arrival;
        auto lease = make_lease(*slot, static_cast<std::size_t>(n), static_cast<std::size_t>(n),
                                arrival, arrival);
        if (!lease) break;
        NativeBuffer b = lease->into_native();
        (void)native_c_receive(engine, 0, &b);
      }
      native_c_service(engine);
      for (auto& frame : take_listen_frames(tap_)) frames.push_back(std::move(frame));
      if (stop_.load() && common::uptime_raw_now_ns() - last_packet > 300'000'000) break;
    }
    native_c_destroy(&engine);
    stop_listen_tap(tap_, kListenPeerListener);
    ::close(fd);
  }

  void fail(int fd) {
    if (fd >= 0) ::close(fd);
    state_.store(2);
  }

  std::string ns_;
  std::thread thread_;
  std::atomic<int> state_{0};
  std::atomic<bool> stop_{false};
  ListenTap tap_;
  bool armed_ = false;
};

bool listen_peer_present(const char* program) {
  return test_support::run_program({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

std::int32_t listen_le24(const std::uint8_t* p) {
  const std::uint32_t word = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
  return static_cast<std::int32_t>(word << 8) >> 8;
}

TEST(RtcListenTapPeers, GStreamerSineComesOutAsTheSameSamples) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!listen_peer_present("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 missing";
  test_support::VethNamespaces veth;
  switch (veth.make("tlsn", "vlsn")) {
    case test_support::VethNamespaces::Made::NoNamespaces:
      GTEST_SKIP() << "cannot make network namespaces here";
    case test_support::VethNamespaces::Made::NoPair:
      FAIL() << "could not join the namespaces with a veth pair";
    case test_support::VethNamespaces::Made::Yes:
      break;
  }
  ListenPeerOwner owner(veth.monitor_ns);
  ASSERT_TRUE(owner.start());
  std::ostringstream sender;
  sender << "gst-launch-1.0 -q audiotestsrc is-live=true wave=sine freq=1000 volume=0.5 "
            "num-buffers=600 samplesperbuffer=48 ! audio/x-raw,format=S24BE,rate=48000,channels=2"
            " ! rtpL24pay pt=97 min-ptime=1000000 max-ptime=1000000 ! udpsink host="
         << kListenPeerGroup << " port=" << kListenPeerPort << " ttl-mc=1 auto-multicast=false";
  ASSERT_EQ(
      test_support::run_program({"ip", "netns", "exec", veth.peer_ns, "sh", "-c", sender.str()})
          .status,
      0);
  owner.finish();

  ASSERT_GE(owner.frames.size(), 40u) << "600 ms of audio gives about 60 frames";
  const std::size_t frame_bytes = 480 * 2 * 3;
  std::uint64_t previous_sequence = 0;
  for (const listening::ListenFrame& frame : owner.frames) {
    ASSERT_EQ(frame.frames, 480u);
    ASSERT_EQ(frame.data.size(), frame_bytes);
    EXPECT_GT(frame.sequence, previous_sequence);
    previous_sequence = frame.sequence;
    // A block starts with the first frame of the packet whose arrival it carries (ten 1 ms
    // packets to a block), and holds exactly the samples sent from there on.
    const auto start = owner.packet_starts.find(frame.monotonic_ns);
    ASSERT_NE(start, owner.packet_starts.end()) << "frame " << frame.sequence;
    ASSERT_LE(start->second + frame_bytes, owner.sent.size());
    EXPECT_TRUE(std::equal(frame.data.begin(), frame.data.end(),
                           owner.sent.begin() + static_cast<std::ptrdiff_t>(start->second)))
        << "frame " << frame.sequence;
    // Ten cycles of 1 kHz: twenty sign changes (one more or less at the edges), about half scale.
    int changes = 0;
    std::int32_t peak = 0;
    for (std::size_t i = 0; i < 480; ++i) {
      const std::int32_t left = listen_le24(frame.data.data() + i * 6);
      const std::int32_t right = listen_le24(frame.data.data() + i * 6 + 3);
      EXPECT_EQ(left, right) << "both channels carry the same sine";
      peak = std::max(peak, std::abs(left));
      if (i > 0 && (left < 0) != (listen_le24(frame.data.data() + (i - 1) * 6) < 0)) ++changes;
    }
    EXPECT_NEAR(changes, 20, 1) << "frame " << frame.sequence;
    EXPECT_NEAR(peak, 0.5 * 8'388'607, 0.02 * 8'388'607) << "frame " << frame.sequence;
  }
  EXPECT_EQ(owner.gaps, 0u);
}

}  // namespace
}  // namespace rtc
