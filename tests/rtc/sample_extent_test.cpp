// Packet records and sample extents: the validity table of a record against its lease, the
// geometry texts of an extent, sample reads in the three wire formats, and records made from
// real deliveries of the native engine.
#include "rtc/sample_extent.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rtc/packet_pool.hpp"
#include "support/native_engine.hpp"

namespace {

using rtc::NativePacketRecord;

// A pool of one slot whose lease holds `bytes`.
struct Leased {
  rtc::PacketPool pool{1, 1540};
  rtc::PacketLease lease;
  explicit Leased(const std::vector<std::uint8_t>& bytes) {
    rtc::PacketSlot* slot = rtc::claim_slot(pool);
    std::memcpy(slot->buffer(), bytes.data(), bytes.size());
    lease = std::move(*rtc::make_lease(*slot, bytes.size(), bytes.size(), 100, 101));
  }
};

NativePacketRecord record(std::uint32_t format, std::uint32_t channels, std::uint32_t frames,
                          std::uint64_t offset = 12) {
  NativePacketRecord r;
  r.packet_number = 1;
  r.ingress_time = 100;
  r.media_time = 101;
  r.wire_format = format;
  r.channels = channels;
  r.frames = frames;
  r.sample_rate = 48000;
  r.flags = rtc::kRecordContinuous;
  r.bytes_per_sample = format + 1;
  r.bytes_per_frame = (format + 1) * channels;
  r.audio_offset = format == 3 ? 1 : 0;
  r.audio_bytes = format == 1 ? 2 : 3;
  r.payload_offset = offset;
  r.payload_bytes = std::uint64_t{frames} * r.bytes_per_frame;
  if (format == 3) r.am824_frame_mask = r.am824_resolved_mask = rtc::low_frame_mask(frames);
  return r;
}

TEST(NativePacketRecord, ValidityAgainstItsLease) {
  Leased l(std::vector<std::uint8_t>(12 + 2 * 24 * 4, 0));  // AM824, 2 channels, 24 frames
  struct Case {
    const char* name;
    std::function<void(NativePacketRecord&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, true},
      {"format 0", [](auto& r) { r.wire_format = 0; }, false},
      {"AM824 audio offset 0", [](auto& r) { r.audio_offset = 0; }, false},
      {"3 frames",
       [](auto& r) {
         r.frames = 3;
         r.payload_bytes = 24;
         r.am824_frame_mask = 7;
       },
       false},
      {"a frame mask short of the frames", [](auto& r) { r.am824_frame_mask >>= 1; }, false},
      {"resolved above the frame mask", [](auto& r) { r.am824_resolved_mask = ~0ull; }, false},
      {"fewer resolved", [](auto& r) { r.am824_resolved_mask = 0b1011; }, true},
      {"no channels", [](auto& r) { r.channels = 0; }, false},
      {"flags 2 with a lease", [](auto& r) { r.flags = rtc::kRecordGap; }, false},
      {"flags 5", [](auto& r) { r.flags = rtc::kRecordAfterRestart; }, true},
      {"payload bytes off by one", [](auto& r) { r.payload_bytes += 1; }, false},
      {"payload past the lease by one", [](auto& r) { r.payload_offset += 1; }, false},
      {"another ingress time", [](auto& r) { r.ingress_time += 1; }, false},
      {"another media time", [](auto& r) { r.media_time += 1; }, false},
  };
  for (const Case& c : cases) {
    NativePacketRecord r = record(3, 2, 24);
    c.change(r);
    EXPECT_EQ(rtc::is_valid_packet_record(r, l.lease), c.valid) << c.name;
  }
  // 64 AM824 frames need all 64 bits; 65 frames are never valid.
  Leased big(std::vector<std::uint8_t>(12 + 2 * 64 * 4, 0));
  NativePacketRecord r64 = record(3, 2, 64);
  EXPECT_EQ(r64.am824_frame_mask, ~0ull);
  EXPECT_TRUE(rtc::is_valid_packet_record(r64, big.lease));
  // L24 with a four-byte sample is refused even when the payload adds up.
  Leased l24(std::vector<std::uint8_t>(12 + 4 * 2 * 48, 0));
  NativePacketRecord bad = record(2, 2, 48);
  bad.bytes_per_sample = 4;
  bad.bytes_per_frame = 8;
  bad.payload_bytes = 8 * 48;
  EXPECT_FALSE(rtc::is_valid_packet_record(bad, l24.lease));
}

TEST(NativePacketRecord, GapRecords) {
  NativePacketRecord gap;
  gap.flags = rtc::kRecordGap;
  gap.frames = 48;
  EXPECT_TRUE(rtc::is_gap_record(gap));
  gap.frames = 0;
  EXPECT_FALSE(rtc::is_gap_record(gap));
  gap.frames = 48;
  gap.payload_bytes = 4;
  EXPECT_FALSE(rtc::is_gap_record(gap));
}

TEST(SampleExtent, GeometryTexts) {
  Leased l(std::vector<std::uint8_t>(12 + 2 * 24 * 4, 0));
  struct Case {
    const char* name;
    std::function<void(NativePacketRecord&)> change;
    const char* text;  // null: resolves
  };
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, nullptr},
      {"format 4", [](auto& r) { r.wire_format = 4; }, "unsupported wire format"},
      {"rate 32000", [](auto& r) { r.sample_rate = 32000; }, "invalid sample geometry"},
      {"65 channels", [](auto& r) { r.channels = 65; }, "invalid sample geometry"},
      {"rate 44100 resolves", [](auto& r) { r.sample_rate = 44100; }, nullptr},
      {"odd AM824 channels",
       [](auto& r) {
         r.channels = 3;
         r.bytes_per_frame = 12;
         r.payload_bytes = 12 * 24;
       },
       "invalid AM824 geometry"},
      {"resolved above the mask", [](auto& r) { r.am824_resolved_mask = 1ull << 30; },
       "unresolved AM824 frame"},
      {"payload past the lease", [](auto& r) { r.payload_offset = 13; },
       "sample extent outside original packet"},
  };
  for (const Case& c : cases) {
    NativePacketRecord r = record(3, 2, 24);
    c.change(r);
    auto got = rtc::resolve_sample_extent(l.lease, r);
    if (c.text == nullptr) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_STREQ(got.error(), c.text) << c.name;
    }
  }
}

TEST(SampleExtent, ReadsEachWireFormat) {
  // L16: 2 channels x 2 frames: 0x7FFF, 0x8000 / 0x0001, 0xFFFF.
  Leased l16({0x7F, 0xFF, 0x80, 0x00, 0x00, 0x01, 0xFF, 0xFF});
  NativePacketRecord r16 = record(1, 2, 2, 0);
  auto e16 = rtc::resolve_sample_extent(l16.lease, r16);
  ASSERT_TRUE(e16);
  EXPECT_EQ(rtc::read_sample(*e16, 0, 0), 32767);
  EXPECT_EQ(rtc::read_sample(*e16, 0, 1), -32768);
  EXPECT_EQ(rtc::read_sample(*e16, 1, 1), -1);
  EXPECT_FALSE(rtc::read_sample(*e16, 2, 0));
  EXPECT_FALSE(rtc::read_sample(*e16, 0, 2));
  // L24, one channel: 0x800000 is the most negative.
  Leased l24({0x80, 0x00, 0x00, 0x12, 0x34, 0x56});
  NativePacketRecord r24 = record(2, 1, 2, 0);
  auto e24 = rtc::resolve_sample_extent(l24.lease, r24);
  ASSERT_TRUE(e24);
  EXPECT_EQ(rtc::read_sample(*e24, 0, 0), -8388608);
  EXPECT_EQ(rtc::read_sample(*e24, 1, 0), 0x123456);
  // AM824, 2 channels x 4 frames, label bytes skipped, frame 2 unresolved.
  std::vector<std::uint8_t> words;
  for (int f = 0; f < 4; ++f)
    for (int c = 0; c < 2; ++c) words.insert(words.end(), {0x2B, 0xFF, 0xFF, std::uint8_t(f)});
  Leased am(words);
  NativePacketRecord ram = record(3, 2, 4, 0);
  ram.am824_resolved_mask = 0b1011;
  auto eam = rtc::resolve_sample_extent(am.lease, ram);
  ASSERT_TRUE(eam);
  EXPECT_EQ(rtc::read_sample(*eam, 1, 1), static_cast<std::int32_t>(0xFFFF01 | 0xFF000000));
  EXPECT_FALSE(rtc::read_sample(*eam, 2, 0)) << "unresolved frame";
  EXPECT_EQ(rtc::read_sample(*eam, 3, 0), static_cast<std::int32_t>(0xFFFF03 | 0xFF000000));
}

// Real deliveries of the engine become records that check against their leases.
TEST(NativePacketRecord, FromEngineDeliveries) {
  native_c_set_thread_clock(test_support::native_test_clock);
  rtc::PacketPool pool(1, 1540);
  struct Sink {
    static int take(void* owner, NativeBuffer* handle, const NativeSinkDescriptor* d) {
      auto* records = static_cast<std::vector<std::pair<NativePacketRecord, bool>>*>(owner);
      NativePacketRecord r = rtc::packet_record_from_sink(*d);
      rtc::PacketLease lease = rtc::PacketLease::from_native(*handle);
      records->push_back({r, rtc::is_valid_packet_record(r, lease)});
      return 0;
    }
  };
  std::vector<std::pair<NativePacketRecord, bool>> records;
  NativeEngine* engine = nullptr;
  NativeSourceConfig c = test_support::NativeHarness::config(NATIVE_FORMAT_L24, 2, 48);
  NativeCallbacks callbacks{&records,
                            [](void*, const NativePcmBlockHeader*, const std::uint8_t*, std::size_t,
                               const NativePcmBlockDescriptor*) { return 0; },
                            [](void*, const NativeStatusReport*) { return 0; }, nullptr, nullptr};
  NativePreparedInfo info{};
  ASSERT_EQ(native_c_create(&c, &callbacks, &engine, &info), 0);
  ASSERT_EQ(native_c_attach_sink(engine, &records, &Sink::take), 0);
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    auto bytes = test_support::rtp_packet(seq, seq * 48u, c.expected_ssrc, 97,
                                          std::vector<std::uint8_t>(2 * 48 * 3, 0));
    rtc::PacketSlot* slot = rtc::claim_slot(pool);
    ASSERT_NE(slot, nullptr);
    std::memcpy(slot->buffer(), bytes.data(), bytes.size());
    auto lease = rtc::make_lease(*slot, bytes.size(), bytes.size(), test_support::g_native_test_now,
                                 test_support::g_native_test_now);
    NativeBuffer b = lease->into_native();
    ASSERT_EQ(native_c_receive(engine, 0, &b), 0);
  }
  native_c_destroy(&engine);
  native_c_set_thread_clock(nullptr);
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].second) << i;
    EXPECT_EQ(records[i].first.packet_number, i + 1);
    EXPECT_EQ(records[i].first.frames_before, 48 * i);
    EXPECT_EQ(records[i].first.engine_details[2], i + 1) << "RTP sequence passed through";
  }
  EXPECT_TRUE(rtc::pool_has_free_slot(pool)) << "every slot came back";
}

}  // namespace
