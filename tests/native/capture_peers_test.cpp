// The native capture engine against real senders: GStreamer and ffmpeg send RTP to a multicast
// group across a veth pair between two network namespaces; a test owner thread in the
// monitor's namespace receives with recvmsg and hands every datagram to the engine on the real
// clock. The engine's counters are held against what tshark sees on the same traffic, and its
// meter windows against sox's statistics of the delivered samples.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/native_engine.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/veth_namespaces.hpp"

namespace {

using test_support::run_program;

constexpr const char* kPeerGroup = "239.77.31.1";
constexpr std::uint16_t kPeerPort = 5004;

bool peer_program_present(const char* program) {
  return run_program({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

std::uint64_t peer_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The test owner: one thread in the monitor's namespace that receives the group and drives one
// engine, keeping the delivered samples, the descriptors and the reports.
class PeerOwner {
 public:
  PeerOwner(std::string ns, NativeSourceConfig config) : ns_(std::move(ns)), config_(config) {}
  ~PeerOwner() { finish(); }

  // Starts the thread; false when the socket or the engine could not be set up.
  bool start() {
    thread_ = std::thread([this] { run(); });
    while (state_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return state_.load() == 1;
  }
  // Stops after the traffic has been quiet for 300 ms.
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::uint8_t> samples;  // delivered payloads in delivery order
  std::vector<NativeSinkDescriptor> deliveries;
  std::vector<NativeStatusReport> reports;
  int engine_error = 0;

 private:
  static constexpr std::size_t kSlots = 2048, kSlotBytes = 2048;

  static void release(void* owner, std::size_t) { *static_cast<bool*>(owner) = false; }
  static int sink(void* owner, NativeBuffer* handle, const NativeSinkDescriptor* d) {
    auto* self = static_cast<PeerOwner*>(owner);
    self->deliveries.push_back(*d);
    if (handle != nullptr && handle->data != nullptr)
      self->samples.insert(self->samples.end(), handle->data + d->payload_offset,
                           handle->data + d->payload_offset + d->payload_bytes);
    if (handle != nullptr) native_c_release_buffer(handle);
    return 0;
  }
  static int report(void* owner, const NativeStatusReport* r) {
    static_cast<PeerOwner*>(owner)->reports.push_back(*r);
    return 0;
  }
  static int block(void*, const NativePcmBlockHeader*, const std::uint8_t*, std::size_t,
                   const NativePcmBlockDescriptor*) {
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
    sa.sin_port = htons(kPeerPort);
    ::inet_pton(AF_INET, kPeerGroup, &sa.sin_addr);
    ip_mreq mreq{};
    mreq.imr_multiaddr = sa.sin_addr;
    ::inet_pton(AF_INET, "10.77.0.1", &mreq.imr_interface);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
      return fail(fd);
    NativeCallbacks callbacks{this, block, report, nullptr, nullptr};
    NativeEngine* engine = nullptr;
    NativePreparedInfo info{};
    if (native_c_create(&config_, &callbacks, &engine, &info) != 0 ||
        native_c_attach_sink(engine, this, sink) != 0)
      return fail(fd);
    std::vector<std::uint8_t> pool(kSlots * kSlotBytes);
    std::unique_ptr<bool[]> busy(new bool[kSlots]());
    std::size_t cursor = 0;
    state_.store(1);
    std::uint64_t last_packet = peer_clock_ns();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1);
      for (;;) {
        std::size_t slot = kSlots;
        for (std::size_t n = 0; n < kSlots; ++n)
          if (!busy[(cursor + n) % kSlots]) {
            slot = (cursor + n) % kSlots;
            break;
          }
        if (slot == kSlots) break;
        std::uint8_t* data = pool.data() + slot * kSlotBytes;
        iovec iov{data, kSlotBytes};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n <= 0) break;
        const std::uint64_t arrival = peer_clock_ns();
        busy[slot] = true;
        cursor = slot + 1;
        last_packet = arrival;
        NativeBuffer handle{data,   static_cast<std::size_t>(n), &busy[slot], release, arrival,
                            arrival};
        const int rc = native_c_receive(engine, 0, &handle);
        if (rc != 0 && engine_error == 0) engine_error = rc;
      }
      native_c_service(engine);
      if (stop_.load() && peer_clock_ns() - last_packet > 300'000'000) break;
    }
    native_c_destroy(&engine);
    ::close(fd);
  }

  void fail(int fd) {
    if (fd >= 0) ::close(fd);
    state_.store(2);
  }

  std::string ns_;
  NativeSourceConfig config_;
  std::thread thread_;
  std::atomic<int> state_{0};
  std::atomic<bool> stop_{false};
};

class NativePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    switch (veth_.make("tcap", "vcap")) {
      case test_support::VethNamespaces::Made::NoNamespaces:
        GTEST_SKIP() << "cannot make network namespaces here";
      case test_support::VethNamespaces::Made::NoPair:
        FAIL() << "could not join the namespaces with a veth pair";
      case test_support::VethNamespaces::Made::Yes:
        break;
    }
  }

  // Runs a sender in the peer's namespace to its end.
  int peer(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", veth_.peer_ns});
    return run_program(args).status;
  }

  static NativeSourceConfig config(std::uint32_t format, std::uint32_t channels, std::uint32_t fpp,
                                   std::uint32_t payload_type) {
    NativeSourceConfig c = test_support::NativeHarness::config(format, channels, fpp);
    c.learn_ssrc = 1;
    c.payload_type = payload_type;
    return c;
  }

  void agree_with_tshark(const std::string& sender_extra, bool* clean_start);

  test_support::VethNamespaces veth_;
};

std::uint64_t final_counter(const PeerOwner& o, NativeCounter c) {
  return o.reports.empty() ? 0 : o.reports.back().counters[c];
}

std::vector<std::string> gst_l24(int buffers, int frames, long ptime_ns,
                                 const std::string& extra = "") {
  std::ostringstream p;
  p << "gst-launch-1.0 -q audiotestsrc is-live=true wave=sine freq=997 volume=0.5 num-buffers="
    << buffers << " samplesperbuffer=" << frames
    << " ! audio/x-raw,format=S24BE,rate=48000,channels=8 ! rtpL24pay pt=97 min-ptime=" << ptime_ns
    << " max-ptime=" << ptime_ns << extra << " ! udpsink host=" << kPeerGroup
    << " port=" << kPeerPort << " ttl-mc=1 auto-multicast=false";
  return {"sh", "-c", p.str()};
}

TEST_F(NativePeers, GStreamerL24OneMillisecondMetersAsSoxDoes) {
  if (!peer_program_present("gst-launch-1.0") || !peer_program_present("sox"))
    GTEST_SKIP() << "gst-launch-1.0 or sox missing";
  PeerOwner owner(veth_.monitor_ns, config(NATIVE_FORMAT_L24, 8, 48, 97));
  ASSERT_TRUE(owner.start());
  ASSERT_EQ(peer(gst_l24(1000, 48, 1000000)), 0);
  owner.finish();
  EXPECT_EQ(owner.engine_error, 0);
  EXPECT_EQ(final_counter(owner, NATIVE_ACCEPTED), 1000u);
  EXPECT_EQ(final_counter(owner, NATIVE_SEQUENCE_SKIPS), 0u);
  EXPECT_EQ(final_counter(owner, NATIVE_TIMESTAMP_MISMATCH), 0u);
  EXPECT_EQ(final_counter(owner, NATIVE_INVALID), 0u);
  EXPECT_EQ(owner.deliveries.size(), 1000u);

  // The first meter window against sox's statistics of the same 4800 frames.
  const NativeStatusReport* window = nullptr;
  for (const auto& r : owner.reports)
    if (r.has_meter_block && r.meter.meter_sequence == 2) window = &r;
  ASSERT_NE(window, nullptr);
  test_support::TempDir dir;
  const std::string raw = dir.path() + "/pcm.raw";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(owner.samples.data()),
             static_cast<std::streamsize>(owner.samples.size()));
  const auto stats = run_program(
      {"sh", "-c",
       "sox -t raw -r 48000 -e signed -b 24 -B -c 8 " + raw + " -n trim 4800s 4800s stats 2>&1"});
  ASSERT_EQ(stats.status, 0);
  std::map<std::string, std::vector<double>> rows;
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
  ASSERT_EQ(rows["Pk lev dB"].size(), 9u) << stats.out;  // overall, then the eight channels
  for (int c = 0; c < 8; ++c) {
    const double peak_db = 20 * std::log10(window->meter.peak[c] / 8388608.0);
    const double rms_db = 10 * std::log10(static_cast<double>(window->meter.sum_squares[c]) /
                                          4800.0 / (8388608.0 * 8388608.0));
    EXPECT_NEAR(peak_db, rows["Pk lev dB"][1 + c], 0.01) << c;
    EXPECT_NEAR(rms_db, rows["RMS lev dB"][1 + c], 0.01) << c;
  }
}

TEST_F(NativePeers, GStreamer125MicrosecondAndL16Packets) {
  if (!peer_program_present("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 missing";
  {
    PeerOwner owner(veth_.monitor_ns, config(NATIVE_FORMAT_L24, 8, 6, 97));
    ASSERT_TRUE(owner.start());
    ASSERT_EQ(peer(gst_l24(4000, 6, 125000)), 0);
    owner.finish();
    EXPECT_EQ(final_counter(owner, NATIVE_ACCEPTED), 4000u);
    EXPECT_EQ(final_counter(owner, NATIVE_TIMESTAMP_MISMATCH), 0u);
    EXPECT_EQ(final_counter(owner, NATIVE_SEQUENCE_SKIPS), 0u);
  }
  {
    PeerOwner owner(veth_.monitor_ns, config(NATIVE_FORMAT_L16, 2, 48, 97));
    ASSERT_TRUE(owner.start());
    std::ostringstream p;
    p << "gst-launch-1.0 -q audiotestsrc is-live=true num-buffers=500 samplesperbuffer=48 ! "
         "audio/x-raw,format=S16BE,rate=48000,channels=2 ! rtpL16pay pt=97 min-ptime=1000000 "
         "max-ptime=1000000 ! udpsink host="
      << kPeerGroup << " port=" << kPeerPort << " auto-multicast=false";
    ASSERT_EQ(peer({"sh", "-c", p.str()}), 0);
    owner.finish();
    EXPECT_EQ(final_counter(owner, NATIVE_ACCEPTED), 500u);
    EXPECT_EQ(final_counter(owner, NATIVE_PAYLOAD_LENGTH_MISMATCH), 0u);
  }
}

TEST_F(NativePeers, FfmpegL24Packets) {
  if (!peer_program_present("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  PeerOwner owner(veth_.monitor_ns, config(NATIVE_FORMAT_L24, 1, 48, 97));
  ASSERT_TRUE(owner.start());
  ASSERT_EQ(peer({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                  "sine=sample_rate=48000:duration=1", "-af", "asetnsamples=n=48", "-c:a",
                  "pcm_s24be", "-payload_type", "97", "-f", "rtp",
                  std::string("rtp://") + kPeerGroup + ":" + std::to_string(kPeerPort) +
                      "?localaddr=10.77.0.2&ttl=1"}),
            0);
  owner.finish();
  EXPECT_EQ(owner.engine_error, 0);
  EXPECT_GE(final_counter(owner, NATIVE_ACCEPTED), 999u);
  EXPECT_EQ(final_counter(owner, NATIVE_TIMESTAMP_MISMATCH), 0u);
  EXPECT_EQ(final_counter(owner, NATIVE_PAYLOAD_LENGTH_MISMATCH), 0u);
}

// Reads tshark's fields (rtp.seq and frame.time_epoch) of a capture.
std::vector<std::pair<std::uint16_t, double>> tshark_rtp(const std::string& file) {
  const auto out = run_program({"tshark", "-r", file, "-d", "udp.port==5004,rtp", "-T", "fields",
                                "-e", "rtp.seq", "-e", "frame.time_epoch", "-Y", "rtp"});
  std::vector<std::pair<std::uint16_t, double>> rows;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    unsigned seq = 0;
    double at = 0;
    if (std::sscanf(line.c_str(), "%u %lf", &seq, &at) == 2)
      rows.emplace_back(static_cast<std::uint16_t>(seq), at);
  }
  return rows;
}

// Sends 1500 packets through `sender_extra` (impairments) while tshark captures the monitor's
// end, then holds the engine's counters against the unique, duplicate and missing packets that
// rtp.seq in arrival order gives.
void NativePeers::agree_with_tshark(const std::string& sender_extra, bool* clean_start) {
  test_support::TempDir dir;
  const std::string capture = dir.path() + "/rtp.pcap";
  // tshark captures on the monitor's end of the pair while the engine receives; it is stopped
  // by its own process id.
  std::vector<std::string> args = {
      "ip", "netns",          "exec", veth_.monitor_ns, "tshark", "-q",
      "-i", veth_.monitor_if, "-f",   "udp port 5004",  "-w",     capture};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string said = dir.path() + "/tshark.err";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, said.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t tshark = 0;
  const int spawned = ::posix_spawnp(&tshark, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // The capture runs once tshark says so; a loaded machine can take many seconds to get there.
  const auto capturing = [&] {
    std::ifstream in(said);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("Capture started") != std::string::npos;
  };
  for (int i = 0; i < 1200 && !capturing(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!capturing()) {
    ::kill(tshark, SIGKILL);
    ::waitpid(tshark, nullptr, 0);
    FAIL() << "tshark did not start its capture within a minute";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  PeerOwner owner(veth_.monitor_ns, config(NATIVE_FORMAT_L24, 8, 48, 97));
  ASSERT_TRUE(owner.start());
  const int sent = peer(gst_l24(1500, 48, 1000000, sender_extra));
  owner.finish();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(tshark, SIGINT);
  int status = 0;
  ::waitpid(tshark, &status, 0);
  ASSERT_EQ(sent, 0);
  const auto rows = tshark_rtp(capture);
  ASSERT_GT(rows.size(), 1000u) << "tshark saw too little";
  // An impairment of the stream's very first packets (delayed, dropped or doubled) leaves where
  // the stream starts to each counter's own choice: tshark, the engine and the derivation below
  // may each take another first packet. Such a run is not compared; the caller runs again.
  const auto next = [](std::uint16_t seq) { return static_cast<std::uint16_t>(seq + 1); };
  *clean_start = next(rows[0].first) == rows[1].first && next(rows[1].first) == rows[2].first;
  if (!*clean_start) return;
  // Unique, duplicate and missing counts derived from rtp.seq in arrival order.
  std::map<std::uint32_t, int> seen;
  std::uint32_t top = 0;  // the extended number of the newest packet
  std::uint16_t last = 0;
  for (const auto& [seq, at] : rows) {
    std::uint32_t ext = 1'000'000 + seq;
    if (!seen.empty()) {
      const int step = static_cast<std::int16_t>(seq - last);
      ext = top + static_cast<std::uint32_t>(step);
      if (step <= 0) {
        seen[ext] += 1;
        continue;
      }
    }
    top = ext;
    last = seq;
    seen[ext] += 1;
  }
  const std::uint32_t highest = top;
  std::uint64_t duplicates = 0;
  for (const auto& [s, n] : seen) duplicates += static_cast<std::uint64_t>(n - 1);
  const std::uint64_t unique = seen.size();
  const std::uint64_t expected = highest - seen.begin()->first + 1;
  const NativeStatusReport& r = owner.reports.back();
  // tshark's own stream summary: Pkts, and Lost as expected minus received.
  const auto streams =
      run_program({"tshark", "-r", capture, "-d", "udp.port==5004,rtp", "-q", "-z", "rtp,streams"});
  std::smatch m;
  const std::regex summary(R"((\d+)\s+(-?\d+) \((-?[0-9.]+)%\))");
  ASSERT_TRUE(std::regex_search(streams.out, m, summary)) << streams.out;
  EXPECT_EQ(std::stoull(m[1].str()), rows.size());
  EXPECT_EQ(std::stoll(m[2].str()),
            static_cast<long long>(expected) - static_cast<long long>(rows.size()));
  EXPECT_EQ(r.packets_seen, rows.size());
  EXPECT_EQ(r.counters[NATIVE_DUPLICATES], duplicates);
  // Every unique packet is accepted once; the rest are accepted copies counted as duplicates.
  EXPECT_EQ(r.counters[NATIVE_ACCEPTED], rows.size());
  // Missing packets: the forward skips minus those that came late or reordered.
  EXPECT_EQ(
      r.counters[NATIVE_SEQUENCE_SKIPS] - r.counters[NATIVE_LATE] - r.counters[NATIVE_REORDERED],
      expected - unique);
}

// Loss and duplicates only: netsim's random delays reorder packets into cases (a copy arriving
// after its loss was counted, a late packet before the stream's first) that tshark's own
// summary, the derivation above and the engine each count by their own rule, so a comparison of
// a random reordered run is not exact. Reordering is held against crafted sequences in the
// engine's own tables.
TEST_F(NativePeers, NetsimLossAndDuplicatesAgreeWithTshark) {
  if (!peer_program_present("gst-launch-1.0") || !peer_program_present("tshark"))
    GTEST_SKIP() << "gst-launch-1.0 or tshark missing";
  if (run_program({"gst-inspect-1.0", "netsim"}).status != 0) GTEST_SKIP() << "no netsim element";
  bool clean_start = false;
  for (int run = 0; run < 4 && !clean_start && !HasFatalFailure(); ++run) {
    agree_with_tshark(
        " ! netsim drop-probability=0.02 duplicate-probability=0.02 allow-reordering=false",
        &clean_start);
  }
  EXPECT_TRUE(clean_start || HasFatalFailure()) << "the impairment hit the start of every run";
}

TEST_F(NativePeers, NetemOnTheVethAgreesWithTshark) {
  if (!peer_program_present("gst-launch-1.0") || !peer_program_present("tshark"))
    GTEST_SKIP() << "gst-launch-1.0 or tshark missing";
  const std::string peer_if = "vcapp" + veth_.monitor_if.substr(5);
  if (run_program({"ip", "netns", "exec", veth_.peer_ns, "tc", "qdisc", "add", "dev", peer_if,
                   "root", "netem", "delay", "1ms", "reorder", "5%", "loss", "2%", "duplicate",
                   "2%"})
          .status != 0)
    GTEST_SKIP() << "the kernel has no sch_netem";
  bool clean_start = false;
  for (int run = 0; run < 4 && !clean_start && !HasFatalFailure(); ++run)
    agree_with_tshark("", &clean_start);
  EXPECT_TRUE(clean_start || HasFatalFailure()) << "the impairment hit the start of every run";
}

}  // namespace

namespace {

// IEC 61937 AC-3 bursts from ffmpeg's spdif muxer (16-bit stereo, little-endian), wrapped into
// AM824 (the 16 bits at the top of the 24, labels with block starts, professional non-audio
// channel status with its CRCC): the pair's burst detector finds as many bursts as ffprobe.
TEST(NativePeerAm824, SpdifBurstsMatchFfprobe) {
  if (!peer_program_present("ffmpeg") || !peer_program_present("ffprobe"))
    GTEST_SKIP() << "ffmpeg or ffprobe missing";
  test_support::TempDir dir;
  const std::string file = dir.path() + "/ac3.spdif";
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "sine=sample_rate=48000:duration=1", "-ac", "2", "-c:a", "ac3", "-f",
                         "spdif", "-y", file})
                .status,
            0);
  const auto probed =
      run_program({"ffprobe", "-v", "error", "-f", "spdif", "-count_packets", "-show_entries",
                   "stream=nb_read_packets", "-of", "csv=p=0", file});
  ASSERT_EQ(probed.status, 0);
  const std::uint64_t packets = std::stoull(probed.out);
  ASSERT_GT(packets, 0u);
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const std::size_t frames = bytes.size() / 4;

  test_support::NativeHarness h;
  ASSERT_EQ(h.start(test_support::NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48)), 0);
  test_support::Am824Writer writer;
  writer.status[0] = 0x03;  // professional, non-audio
  writer.status[23] = native_c_aes3_crcc(writer.status.data(), 23);
  auto word = [&](std::uint32_t c, std::uint64_t f) -> std::uint32_t {
    const std::size_t at = static_cast<std::size_t>(f) * 4 + c * 2;
    if (at + 1 >= bytes.size()) return 0;
    return (static_cast<std::uint32_t>(bytes[at + 1]) << 16) |
           (static_cast<std::uint32_t>(bytes[at]) << 8);
  };
  for (std::size_t f = 0, seq = 0; f + 48 <= frames; f += 48, ++seq) {
    test_support::g_native_test_now += 1'000'000;
    ASSERT_EQ(h.send(static_cast<std::uint16_t>(seq), static_cast<std::uint32_t>(f),
                     writer.frames(48, word)),
              0);
  }
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(r.aes3_burst_state[0][1], packets);    // the pair's detector
  EXPECT_EQ(r.aes3_burst_state[0][2], 0u);         // no header errors
  EXPECT_EQ(r.aes3_burst_state[0][7], 16u);        // 16-bit words
  EXPECT_EQ(r.aes3_burst_state[0][8] & 0x1F, 1u);  // AC-3
  EXPECT_GT(r.counters[NATIVE_AES3_NON_AUDIO_SUBFRAMES], 0u);
}

}  // namespace
