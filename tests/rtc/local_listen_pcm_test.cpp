// The listen PCM tap: block sizes per rate and width with the exact little-endian bytes, the
// breaks that reset it (age, stream, width, a frame gap, a restart, an unresolved AM824 frame, a
// stopping sink), the packets it ignores without touching its state (another listener, a
// stopping one, a held lock), and blocks handed to the listen service as numbered frames.
#include "rtc/local_listen_pcm.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "rtc/checker_thread.hpp"
#include "rtc/packet_pool.hpp"
#include "support/pcm_checker.hpp"

namespace {

using rtc::ListenTap;
using rtc::NativePacketRecord;

constexpr std::uint64_t kTapNow = 50'000'000'000;
constexpr std::uint64_t kTapListener = 7;
constexpr const char* kTapSource = "src-1";

class TapClock final : public common::ClockSource {
 public:
  std::uint64_t now = kTapNow;
  bool fail = false;
  int read(common::ClockId, timespec* out) override {
    if (fail) return -1;
    out->tv_sec = static_cast<time_t>(now / 1'000'000'000);
    out->tv_nsec = static_cast<long>(now % 1'000'000'000);
    return 0;
  }
};

// Keeps every delivered block; answers stop when told.
class TapSink final : public rtc::ListenBlockSink {
 public:
  struct Block {
    std::vector<std::uint8_t> bytes;
    std::uint64_t position = 0;
    std::uint64_t frames = 0;
    std::uint64_t start_ns = 0;
  };
  std::vector<Block>* blocks;
  int* clears;
  bool* stop;
  TapSink(std::vector<Block>* b, int* c, bool* s) : blocks(b), clears(c), stop(s) {}
  bool deliver(const rtc::ListenBlockView& v, std::uint64_t) override {
    blocks->push_back({{v.bytes.begin(), v.bytes.end()}, v.position, v.frames, v.start_ns});
    return *stop;
  }
  void clear() override { ++*clears; }
};

// The sample a test packet carries at a stream frame and channel: distinct in every byte.
std::int32_t tap_sample(std::uint64_t frame, std::uint32_t channel, bool wide) {
  const auto v = static_cast<std::int32_t>((frame * 8 + channel) * 0x010101 + 0x030201);
  return wide ? (v & 0xFFFFFF) - 0x800000 : static_cast<std::int16_t>(v & 0xFFFF);
}

struct TapPacket {
  rtc::PacketPool pool{1, 4096};
  rtc::PacketLease lease;
  NativePacketRecord record;
};

// One packet of `frames` frames starting at stream frame `first`, in the given wire format.
std::unique_ptr<TapPacket> tap_packet(std::uint32_t format, std::uint32_t channels,
                                      std::uint32_t frames, std::uint64_t first, std::uint32_t rate,
                                      std::uint64_t arrival = kTapNow) {
  auto p = std::make_unique<TapPacket>();
  const std::uint32_t stride = format + 1;
  std::vector<std::uint8_t> bytes(12, 0);
  for (std::uint32_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < channels; ++c) {
      const auto word = static_cast<std::uint32_t>(tap_sample(first + f, c, format != 1));
      if (format == 3) bytes.push_back(0x20);
      if (format != 1) bytes.push_back(static_cast<std::uint8_t>(word >> 16));
      bytes.push_back(static_cast<std::uint8_t>(word >> 8));
      bytes.push_back(static_cast<std::uint8_t>(word));
    }
  rtc::PacketSlot* slot = rtc::claim_slot(p->pool);
  std::memcpy(slot->buffer(), bytes.data(), bytes.size());
  p->lease = std::move(*rtc::make_lease(*slot, bytes.size(), bytes.size(), arrival, arrival));
  NativePacketRecord& r = p->record;
  r.packet_number = 1;
  r.frames_before = first;
  r.engine_word = 3;
  r.ingress_time = arrival;
  r.media_time = arrival;
  r.wire_format = format;
  r.channels = channels;
  r.frames = frames;
  r.sample_rate = rate;
  r.flags = rtc::kRecordContinuous;
  r.bytes_per_sample = stride;
  r.bytes_per_frame = stride * channels;
  r.audio_offset = format == 3 ? 1 : 0;
  r.audio_bytes = format == 1 ? 2 : 3;
  r.payload_offset = 12;
  r.payload_bytes = std::uint64_t{frames} * r.bytes_per_frame;
  if (format == 3) r.am824_frame_mask = r.am824_resolved_mask = rtc::low_frame_mask(frames);
  return p;
}

struct TapRig {
  TapClock clock;
  ListenTap tap{clock};
  std::vector<TapSink::Block> blocks;
  int clears = 0;
  bool stop = false;

  void arm(std::uint32_t rate, bool wide, std::vector<std::uint32_t> channels) {
    rtc::ListenTapTarget target{kTapListener, kTapSource, 3, rate, wide, channels};
    ASSERT_TRUE(
        rtc::arm_listen_tap(tap, target, std::make_unique<TapSink>(&blocks, &clears, &stop)));
    clears = 0;
  }
  void feed(const TapPacket& p, std::uint64_t listener = kTapListener,
            std::string_view source = kTapSource) {
    rtc::tap_listen_pcm(tap, listener, source, p.lease, p.record);
  }
  std::uint64_t resets() { return (*tap.state.lock())->resets; }
  std::size_t fill() { return (*tap.state.lock())->fill; }
};

// The little-endian bytes a block of the given frames and channels must hold.
std::vector<std::uint8_t> expected_block(std::uint64_t first, std::uint64_t frames,
                                         const std::vector<std::uint32_t>& channels, bool wide) {
  std::vector<std::uint8_t> out;
  for (std::uint64_t f = first; f < first + frames; ++f)
    for (std::uint32_t c : channels) {
      const auto word = static_cast<std::uint32_t>(tap_sample(f, c, wide));
      out.push_back(static_cast<std::uint8_t>(word));
      out.push_back(static_cast<std::uint8_t>(word >> 8));
      if (wide) out.push_back(static_cast<std::uint8_t>(word >> 16));
    }
  return out;
}

TEST(ListenTap, BlockSizesPerRateAndWidth) {
  struct Case {
    const char* name;
    std::uint32_t format;
    std::uint32_t rate;
    std::uint32_t frames_per_packet;
    std::vector<std::uint32_t> channels;
    std::size_t block_bytes;
  };
  const std::vector<Case> cases = {
      {"48 kHz L24 two channels", 2, 48'000, 48, {0, 3}, 2880},
      {"96 kHz L24 two channels fill the whole block", 2, 96'000, 96, {5, 1}, 5760},
      {"48 kHz L16 one channel", 1, 48'000, 48, {2}, 960},
      {"44.1 kHz L16 two channels", 1, 44'100, 49, {0, 1}, 1764},
      {"48 kHz AM824 one channel", 3, 48'000, 48, {1}, 1440},
  };
  for (const Case& c : cases) {
    TapRig rig;
    rig.arm(c.rate, c.format != 1, c.channels);
    const std::uint64_t frames_per_block = c.rate / 100;
    const std::uint64_t first = 4800;
    std::uint64_t at = first;
    // Twenty-five packets: two full blocks and the start of a third.
    for (int i = 0; i < 25; ++i, at += c.frames_per_packet)
      rig.feed(*tap_packet(c.format, 6, c.frames_per_packet, at, c.rate));
    ASSERT_EQ(rig.blocks.size(), 25 * c.frames_per_packet / frames_per_block) << c.name;
    for (std::size_t b = 0; b < rig.blocks.size(); ++b) {
      const auto& block = rig.blocks[b];
      EXPECT_EQ(block.bytes.size(), c.block_bytes) << c.name;
      EXPECT_EQ(block.frames, frames_per_block) << c.name;
      EXPECT_EQ(block.position, first + b * frames_per_block) << c.name;
      EXPECT_EQ(block.bytes,
                expected_block(block.position, frames_per_block, c.channels, c.format != 1))
          << c.name << " block " << b;
    }
    EXPECT_EQ(rig.resets(), 0u) << c.name;
  }
}

TEST(ListenTap, BreaksResetTheTap) {
  struct Case {
    const char* name;
    std::function<void(TapRig&, TapPacket&)> change;
  };
  const std::vector<Case> cases = {
      {"arrived 201 ms ago", [](TapRig&, TapPacket& p) { p.record.ingress_time -= 201'000'000; }},
      {"media time 201 ms ago", [](TapRig&, TapPacket& p) { p.record.media_time -= 201'000'000; }},
      {"arrival after now", [](TapRig&, TapPacket& p) { p.record.ingress_time += 1; }},
      {"another stream", [](TapRig&, TapPacket& p) { p.record.engine_word = 4; }},
      {"another rate", [](TapRig&, TapPacket& p) { p.record.sample_rate = 96'000; }},
      {"frame index overflows",
       [](TapRig&, TapPacket& p) { p.record.frames_before = ~std::uint64_t{0} - 10; }},
      {"extent outside the packet", [](TapRig&, TapPacket& p) { p.record.payload_offset = 13; }},
      {"a channel the packet lacks",
       [](TapRig&, TapPacket& p) {
         p.record.channels = 1;
         p.record.bytes_per_frame = 3;
         p.record.frames *= 2;
       }},
  };
  for (const Case& c : cases) {
    TapRig rig;
    rig.arm(48'000, true, {0, 1});
    rig.feed(*tap_packet(2, 2, 48, 0, 48'000));
    ASSERT_EQ(rig.fill(), 48u * 6) << c.name;
    auto p = tap_packet(2, 2, 48, 48, 48'000);
    c.change(rig, *p);
    rig.feed(*p);
    EXPECT_EQ(rig.fill(), 0u) << c.name;
    EXPECT_EQ(rig.resets(), 1u) << c.name;
    EXPECT_EQ(rig.clears, 1) << c.name << ": the pending output goes too";
  }
  // 200 ms old exactly is still copied.
  TapRig rig;
  rig.arm(48'000, true, {0, 1});
  rig.feed(*tap_packet(2, 2, 48, 0, 48'000, kTapNow - 200'000'000));
  EXPECT_EQ(rig.fill(), 48u * 6);
  // A 16-bit packet for a 24-bit listener resets too.
  rig.feed(*tap_packet(1, 2, 48, 48, 48'000));
  EXPECT_EQ(rig.resets(), 1u);
}

TEST(ListenTap, GapOrRestartStartsANewBlockAtThePacket) {
  for (const bool restart : {false, true}) {
    TapRig rig;
    rig.arm(48'000, true, {0});
    for (std::uint64_t at = 0; at < 5 * 48; at += 48) rig.feed(*tap_packet(2, 1, 48, at, 48'000));
    // Frame 240 is next; a restart marks 240 itself, a gap jumps to 288.
    auto p = tap_packet(2, 1, 48, restart ? 240 : 288, 48'000);
    if (restart) p->record.flags = rtc::kRecordAfterRestart;
    const std::uint64_t first = p->record.frames_before;
    rig.feed(*p);
    EXPECT_EQ(rig.fill(), 48u * 3);
    for (std::uint64_t at = first + 48; rig.blocks.empty(); at += 48)
      rig.feed(*tap_packet(2, 1, 48, at, 48'000));
    EXPECT_EQ(rig.blocks[0].position, first);
    EXPECT_EQ(rig.blocks[0].bytes, expected_block(first, 480, {0}, true));
    EXPECT_EQ(rig.resets(), 0u) << "a gap clears the block, it is no reset";
  }
}

TEST(ListenTap, UnresolvedAm824FrameClearsTheBlock) {
  TapRig rig;
  rig.arm(48'000, true, {0, 1});
  auto p = tap_packet(3, 2, 48, 0, 48'000);
  p->record.am824_resolved_mask &= ~(std::uint64_t{1} << 40);
  rig.feed(*p);
  // Frames 41..47 remain: the block restarts behind the unresolved frame.
  EXPECT_EQ(rig.fill(), 7u * 6);
  for (std::uint64_t at = 48; rig.blocks.empty(); at += 48)
    rig.feed(*tap_packet(3, 2, 48, at, 48'000));
  EXPECT_EQ(rig.blocks[0].position, 41u);
  EXPECT_EQ(rig.blocks[0].bytes, expected_block(41, 480, {0, 1}, true));
}

TEST(ListenTap, StaleBlockStartOrAStoppingSinkResets) {
  {
    TapRig rig;
    rig.arm(48'000, true, {0});
    rig.feed(*tap_packet(2, 1, 48, 0, 48'000));
    // The block's first frame arrived at kTapNow; the last packet arrives 201 ms later.
    rig.clock.now += 201'000'000;
    for (std::uint64_t at = 48; at < 480; at += 48)
      rig.feed(*tap_packet(2, 1, 48, at, 48'000, rig.clock.now));
    EXPECT_TRUE(rig.blocks.empty());
    EXPECT_EQ(rig.resets(), 1u);
  }
  {
    TapRig rig;
    rig.arm(48'000, true, {0});
    rig.stop = true;
    for (std::uint64_t at = 0; at < 480; at += 48) rig.feed(*tap_packet(2, 1, 48, at, 48'000));
    EXPECT_EQ(rig.blocks.size(), 1u);
    EXPECT_EQ(rig.resets(), 1u);
    EXPECT_EQ(rig.clears, 1);
  }
}

TEST(ListenTap, PacketsItIgnoresLeaveItAsItIs) {
  struct Case {
    const char* name;
    std::function<void(TapRig&, TapPacket&)> act;
  };
  const std::vector<Case> cases = {
      {"another listener", [](TapRig& r, TapPacket& p) { r.feed(p, kTapListener + 1); }},
      {"no listener", [](TapRig& r, TapPacket& p) { r.feed(p, 0); }},
      {"another source", [](TapRig& r, TapPacket& p) { r.feed(p, kTapListener, "src-2"); }},
      {"a stopping listener",
       [](TapRig& r, TapPacket& p) {
         r.tap.stopping_listener.store(kTapListener);
         r.feed(p);
       }},
      {"a held lock",
       [](TapRig& r, TapPacket& p) {
         std::promise<void> locked, release;
         std::thread holder([&] {
           auto held = r.tap.state.lock();
           locked.set_value();
           release.get_future().wait();
         });
         locked.get_future().wait();
         r.feed(p);
         release.set_value();
         holder.join();
       }},
      {"unreadable clocks",
       [](TapRig& r, TapPacket& p) {
         r.clock.fail = true;
         r.feed(p);
         r.clock.fail = false;
       }},
  };
  for (const Case& c : cases) {
    TapRig rig;
    rig.arm(48'000, true, {0});
    rig.feed(*tap_packet(2, 1, 48, 0, 48'000));
    auto p = tap_packet(2, 1, 48, 48, 48'000);
    p->record.engine_word = 99;  // would reset, if it were looked at
    c.act(rig, *p);
    EXPECT_EQ(rig.fill(), 48u * 3) << c.name;
    EXPECT_EQ(rig.resets(), 0u) << c.name;
  }
}

TEST(ListenTap, ArmAndStop) {
  TapRig rig;
  const std::vector<std::uint32_t> none, three{0, 1, 2};
  rtc::ListenTapTarget target{kTapListener, kTapSource, 3, 48'000, true, none};
  EXPECT_EQ(rtc::arm_listen_tap(rig.tap, target, nullptr).error(), rtc::kListenTapSelection);
  target.channels = three;
  EXPECT_EQ(rtc::arm_listen_tap(rig.tap, target, nullptr).error(), rtc::kListenTapSelection);
  target.channels = std::span(three).first(1);
  target.sample_rate = 32'000;
  EXPECT_EQ(rtc::arm_listen_tap(rig.tap, target, nullptr).error(), rtc::kListenTapRate);
  target.sample_rate = 48'000;
  target.listener = 0;
  EXPECT_EQ(rtc::arm_listen_tap(rig.tap, target, nullptr).error(), rtc::kListenTapListener);
  EXPECT_EQ(rig.tap.current_listener.load(), 0u);

  rig.arm(48'000, true, {0});
  EXPECT_EQ(rig.tap.current_listener.load(), kTapListener);
  rig.feed(*tap_packet(2, 1, 48, 0, 48'000));
  rtc::stop_listen_tap(rig.tap, kTapListener + 1);
  EXPECT_EQ(rig.tap.current_listener.load(), kTapListener) << "another listener's stop";
  rtc::stop_listen_tap(rig.tap, kTapListener);
  EXPECT_EQ(rig.tap.current_listener.load(), 0u);
  EXPECT_EQ(rig.clears, 1);
  rig.feed(*tap_packet(2, 1, 48, 48, 48'000));
  EXPECT_EQ(rig.fill(), 0u);
  EXPECT_EQ((*rig.tap.state.lock())->phase, rtc::ListenTapPhase::NoListener);
}

// The listen service's side: blocks become numbered frames of the lease; a break skips a
// sequence and drops what was staged.
TEST(ListenTap, BlocksReachTheListenServiceAsFrames) {
  TapClock clock;
  ListenTap tap{clock};
  listening::ListenBinding binding;
  binding.profile = {kTapSource, 8, 48'000, listening::SampleFormat::L24};
  binding.engine_run = std::string(32, 'a');
  binding.listen_generation = 5;
  binding.channels = {2, 1};
  binding.sample_format = listening::SampleFormat::L24;
  ASSERT_TRUE(rtc::arm_listen_tap(tap, kTapListener, binding, 3));
  auto feed = [&](std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t at = first; at < first + count; at += 48) {
      auto p = tap_packet(2, 8, 48, at, 48'000);
      rtc::tap_listen_pcm(tap, kTapListener, kTapSource, p->lease, p->record);
    }
  };
  feed(0, 960);
  auto frames = rtc::take_listen_frames(tap);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].sequence, 1u);
  EXPECT_EQ(frames[1].sequence, 2u);
  EXPECT_EQ(frames[0].stream_generation, 3u);
  EXPECT_EQ(frames[0].listen_generation, 5u);
  EXPECT_EQ(frames[0].monotonic_ns, kTapNow);
  EXPECT_EQ(frames[1].data, expected_block(480, 480, {1, 0}, true));
  // A gap: the next frame skips sequence 3.
  feed(960 + 48, 480);
  frames = rtc::take_listen_frames(tap);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sequence, 4u);
  // A reset drops a staged frame.
  feed(960 + 48 + 480, 480);
  auto bad = tap_packet(2, 8, 48, 960 + 48 + 960, 48'000);
  bad->record.engine_word = 9;
  rtc::tap_listen_pcm(tap, kTapListener, kTapSource, bad->lease, bad->record);
  EXPECT_TRUE(rtc::take_listen_frames(tap).empty());
}

// As a checker's tap: the worker offers the samples of every packet it checked under its
// identity's second word; only the requested key reaches the armed listener.
TEST(ListenTap, OfferedByTheCheckerThreadUnderTheRequestedKey) {
  constexpr std::uint64_t kKey = 42;
  TapRig rig;
  const std::vector<std::uint32_t> both{0, 1};
  rtc::ListenTapTarget target{kTapListener, kTapSource, 3, 48'000, true, both, kKey};
  ASSERT_TRUE(rtc::arm_listen_tap(rig.tap, target,
                                  std::make_unique<TapSink>(&rig.blocks, &rig.clears, &rig.stop)));
  EXPECT_EQ(rig.tap.requested.load(), kKey);

  // A checker thread's topology with one worker of the source and one of another key.
  auto commands = rtc::SpscRing::with_capacity<rtc::CheckerCommand>(4).value();
  auto replies = rtc::SpscRing::with_capacity<rtc::CheckerReply>(4).value();
  rtc::CheckerTopology topology;
  rtc::CheckerEdge edge;
  edge.commands = std::move(commands.consumer);
  edge.replies = std::move(replies.producer);
  topology.edges.push_back(std::move(edge));
  topology.slots = rtc::CheckerSlotTable::with_length(2);
  topology.tap = &rig.tap;
  test_support::CheckerRig listened = test_support::make_checker_rig({8, kKey, 8, 1});
  test_support::CheckerRig other = test_support::make_checker_rig({8, kKey + 1, 8, 1});
  std::uint64_t request = 0;
  for (test_support::CheckerRig* worker : {&listened, &other}) {
    rtc::CheckerCommand attach;
    attach.kind = rtc::CheckerCommandKind::Attach;
    attach.request = ++request;
    attach.identity = worker->identity();
    attach.worker = std::move(worker->worker);
    ASSERT_TRUE(commands.producer.try_push(std::move(attach)).has_value());
  }
  auto rounds = [&topology] {
    for (int i = 0; i < 64; ++i) {
      bool progress = false;
      ASSERT_EQ(rtc::checker_round(topology, progress), rtc::CheckerRound::Continue);
    }
  };
  rounds();
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(replies.consumer.try_pop().item->kind, rtc::CheckerReplyKind::Attached);

  // Ten 48-frame packets (one 10 ms block) for each worker; the data rings hold 16.
  std::vector<std::unique_ptr<TapPacket>> packets;
  for (std::uint64_t n = 0; n < 10; ++n) {
    for (test_support::CheckerRig* worker : {&listened, &other}) {
      packets.push_back(tap_packet(2, 2, 48, n * 48, 48'000));
      rtc::CheckerPacket packet;
      packet.lease = std::move(packets.back()->lease);
      packet.record = packets.back()->record;
      packet.record.packet_number = n + 1;
      ASSERT_TRUE(worker->push(std::move(packet)));
    }
    rounds();
    (void)listened.drain();
    (void)other.drain();
  }
  EXPECT_EQ(rig.tap.acknowledged.load(), kKey);
  ASSERT_EQ(rig.blocks.size(), 1u);
  EXPECT_EQ(rig.blocks[0].bytes.size(), 2880u);
  EXPECT_EQ(rig.blocks[0].bytes, expected_block(0, 480, {0, 1}, true));
  EXPECT_EQ(rig.blocks[0].position, 0u);

  // Stopping the listener withdraws the request: later packets are not taken.
  rtc::stop_listen_tap(rig.tap, kTapListener);
  EXPECT_EQ(rig.tap.requested.load(), 0u);
  auto late = tap_packet(2, 2, 48, 480, 48'000);
  const auto extent = rtc::resolve_sample_extent(late->lease, late->record);
  ASSERT_TRUE(extent);
  rig.tap.offer(*extent, kKey);
  EXPECT_EQ(rig.blocks.size(), 1u);
}

// Offers under another key, or while the lock is held, leave the tap as it is.
TEST(ListenTap, OffersOfOtherKeysAreIgnored) {
  constexpr std::uint64_t kKey = 42;
  TapRig rig;
  const std::vector<std::uint32_t> one{0};
  rtc::ListenTapTarget target{kTapListener, kTapSource, 3, 48'000, true, one, kKey};
  ASSERT_TRUE(rtc::arm_listen_tap(rig.tap, target,
                                  std::make_unique<TapSink>(&rig.blocks, &rig.clears, &rig.stop)));
  auto p = tap_packet(2, 1, 48, 0, 48'000);
  const auto extent = rtc::resolve_sample_extent(p->lease, p->record);
  ASSERT_TRUE(extent);
  rig.tap.offer(*extent, 0);
  rig.tap.offer(*extent, kKey + 1);
  EXPECT_EQ(rig.fill(), 0u);
  EXPECT_EQ(rig.tap.acknowledged.load(), 0u);
  {
    auto held = rig.tap.state.lock();
    rig.tap.offer(*extent, kKey);  // only tried: the packet is not tapped
  }
  EXPECT_EQ(rig.fill(), 0u);
  rig.tap.offer(*extent, kKey);
  EXPECT_EQ(rig.fill(), 48u * 3);
  EXPECT_EQ(rig.tap.acknowledged.load(), kKey);
}

}  // namespace
