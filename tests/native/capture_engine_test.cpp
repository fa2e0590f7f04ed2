// The native capture engine driven packet by packet on a test clock: configuration refusals,
// entry-point rules, sequence analysis with its ledger, playout with gap notices, restarts,
// metering, PCM blocks, the report and its readers, and the two-leg merge.
#include <cerrno>

#include <gtest/gtest.h>

#include "support/native_engine.hpp"

namespace {

using test_support::g_native_test_now;
using test_support::NativeHarness;
using test_support::rtp_packet;

constexpr std::uint64_t kEngineTestMs = 1'000'000;

NativeSourceConfig engine_l24(std::uint32_t channels = 2, std::uint32_t fpp = 48) {
  return NativeHarness::config(NATIVE_FORMAT_L24, channels, fpp);
}

// Sends packets sequence..sequence+count-1, 1 ms apart.
void send_run(NativeHarness& h, std::uint16_t first, int count, std::uint32_t fpp = 48) {
  for (int i = 0; i < count; ++i) {
    g_native_test_now += kEngineTestMs;
    const std::uint16_t seq = static_cast<std::uint16_t>(first + i);
    ASSERT_EQ(h.send(seq, static_cast<std::uint32_t>(seq) * fpp), 0) << seq;
  }
}

TEST(NativeEngineConfig, RefusedConfigurationsLeaveNoEngine) {
  struct Case {
    const char* what;
    void (*edit)(NativeSourceConfig&);
  };
  const Case cases[] = {
      {"legs 3", [](NativeSourceConfig& c) { c.legs = 3; }},
      {"prefill 512", [](NativeSourceConfig& c) { c.prefill_packets = 512; }},
      {"channels 65", [](NativeSourceConfig& c) { c.channels = 65; }},
      {"channels 0", [](NativeSourceConfig& c) { c.channels = 0; }},
      {"name without NUL", [](NativeSourceConfig& c) { std::memset(c.name, 'a', 65); }},
      {"name character", [](NativeSourceConfig& c) { std::strcpy(c.name, "a b"); }},
      {"payload type 128", [](NativeSourceConfig& c) { c.payload_type = 128; }},
      {"binding handle 0", [](NativeSourceConfig& c) { c.binding_handle = 0; }},
      {"identity zero", [](NativeSourceConfig& c) { c.binding_identity[0] = 0; }},
      {"reserved 0", [](NativeSourceConfig& c) { c.reserved = 0; }},
      {"size", [](NativeSourceConfig& c) { c.size = 143; }},
      {"AM824 3 channels",
       [](NativeSourceConfig& c) { c = NativeHarness::config(NATIVE_FORMAT_AM824, 3, 48); }},
      {"AM824 44100",
       [](NativeSourceConfig& c) { c = NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48, 44100); }},
      {"AM824 12 frames",
       [](NativeSourceConfig& c) { c = NativeHarness::config(NATIVE_FORMAT_AM824, 2, 12); }},
      {"L16 64 frames 9 channels",
       [](NativeSourceConfig& c) { c = NativeHarness::config(NATIVE_FORMAT_L16, 9, 64); }},
      {"L24 1440 bytes exceeded",
       [](NativeSourceConfig& c) { c = NativeHarness::config(NATIVE_FORMAT_L24, 11, 48); }},
  };
  for (const Case& c : cases) {
    NativeSourceConfig config = engine_l24();
    c.edit(config);
    NativeHarness h;
    EXPECT_EQ(h.start(config), EINVAL) << c.what;
    EXPECT_EQ(h.engine, nullptr) << c.what;
    const bool geometry_or_block = std::string(c.what) != "name character";
    if (geometry_or_block) {
      EXPECT_EQ(native_c_allocation_bytes(&config), 0u) << c.what;
    }
  }
  NativeSourceConfig eight = NativeHarness::config(NATIVE_FORMAT_L16, 8, 64);
  EXPECT_GT(native_c_allocation_bytes(&eight), 0u);
  NativeSourceConfig am824_pt = NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48);
  am824_pt.payload_type = 95;
  NativeHarness h;
  EXPECT_EQ(h.start(am824_pt), EINVAL);
}

TEST(NativeEngineConfig, CreateReportsMemoryNameAndInstance) {
  NativeSourceConfig c = engine_l24();
  NativeHarness h;
  ASSERT_EQ(h.start(c), 0);
  ASSERT_EQ(h.instance_id.size(), 32u);
  EXPECT_EQ(h.instance_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 10 ms of 2-channel 24-bit samples plus the 64-byte header, in whole 64-byte units.
  const std::uint64_t total = native_c_allocation_bytes(&c);
  NativeSourceConfig transport = NativeHarness::config(NATIVE_FORMAT_TRANSPORT_ONLY, 2, 48);
  EXPECT_EQ(total - native_c_allocation_bytes(&transport), (2u * 480 * 3 + 127) / 64 * 64);
  EXPECT_EQ(native_c_min_packet_buffer_bytes(), 1540u);
  EXPECT_EQ(native_c_max_pending_deliveries(), 6u);
}

TEST(NativeEngineEntry, AttachRules) {
  NativeHarness transport;
  ASSERT_EQ(transport.start(NativeHarness::config(NATIVE_FORMAT_TRANSPORT_ONLY, 2, 48), false), 0);
  EXPECT_EQ(
      native_c_attach_sink(transport.engine, &transport,
                           [](void*, NativeBuffer*, const NativeSinkDescriptor*) { return 0; }),
      ENOTSUP);
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  EXPECT_EQ(native_c_attach_sink(
                h.engine, &h, [](void*, NativeBuffer*, const NativeSinkDescriptor*) { return 0; }),
            EBUSY);
  NativeHarness late;
  ASSERT_EQ(late.start(engine_l24(), false), 0);
  ASSERT_EQ(late.send(1, 48), 0);
  EXPECT_EQ(
      native_c_attach_sink(late.engine, &late,
                           [](void*, NativeBuffer*, const NativeSinkDescriptor*) { return 0; }),
      EBUSY);
}

TEST(NativeEngineEntry, ReceiveConsumesTheHandleExactlyOnce) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  EXPECT_EQ(native_c_receive(h.engine, 0, nullptr), EINVAL);
  NativeBuffer b = h.lend(std::vector<std::uint8_t>(40, 0x80));
  EXPECT_EQ(native_c_receive(nullptr, 0, &b), EINVAL);
  EXPECT_EQ(h.released, 1);
  EXPECT_EQ(b.data, nullptr);
  NativeBuffer bad_leg = h.lend(std::vector<std::uint8_t>(40, 0x80));
  EXPECT_EQ(native_c_receive(h.engine, 1, &bad_leg), EINVAL);
  EXPECT_EQ(h.released, 2);
  // From inside the sink on the same thread: busy, and the inner handle is still released.
  h.receive_inside_sink = true;
  send_run(h, 10, 1);
  EXPECT_EQ(h.nested_receive, EBUSY);
  EXPECT_EQ(h.released, h.lent);
}

TEST(NativeEngineEntry, ServiceReportsAtMostOncePerSecondAndDestroyClearsTheHolder) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  ASSERT_EQ(native_c_service(h.engine), 0);
  g_native_test_now += 500 * kEngineTestMs;
  ASSERT_EQ(native_c_service(h.engine), 0);
  EXPECT_EQ(h.reports.size(), 1u);
  g_native_test_now += 500 * kEngineTestMs;
  ASSERT_EQ(native_c_service(h.engine), 0);
  EXPECT_EQ(h.reports.size(), 2u);
  EXPECT_EQ(h.reports.back().report_sequence, 2u);
  NativeEngine* engine = h.engine;
  EXPECT_EQ(native_c_destroy(&h.engine), 0);
  EXPECT_EQ(h.engine, nullptr);
  EXPECT_EQ(native_c_destroy(&h.engine), EINVAL);
  EXPECT_TRUE(h.reports.back().retired);
  (void)engine;
}

TEST(NativeEngineEntry, RefusingSinkAndReportLatchTheEngine) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  h.sink_answer = 7;
  g_native_test_now += kEngineTestMs;
  EXPECT_EQ(h.send(1, 48), 7);
  EXPECT_EQ(h.send(2, 96), ECANCELED);
  EXPECT_EQ(h.released, h.lent);

  NativeHarness kept;
  ASSERT_EQ(kept.start(engine_l24()), 0);
  kept.sink_keeps_handle = true;
  EXPECT_EQ(kept.send(1, 48), 100);
  EXPECT_EQ(kept.released, kept.lent);

  NativeHarness refusing;
  ASSERT_EQ(refusing.start(engine_l24()), 0);
  refusing.report_answer = 1;
  EXPECT_EQ(native_c_service(refusing.engine), ECANCELED);
  refusing.report_answer = 0;
  const std::size_t before = refusing.reports.size();
  EXPECT_NE(native_c_retire(refusing.engine), 0);
  ASSERT_EQ(refusing.reports.size(), before + 1);
  EXPECT_TRUE(refusing.reports.back().retired);
  EXPECT_TRUE(refusing.reports.back().failed);
}

TEST(NativeEngineSequence, WrapDuplicatesAndShortPayload) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  send_run(h, 65534, 3);  // 65534, 65535, 0
  g_native_test_now += kEngineTestMs;
  ASSERT_EQ(h.send(0, 0), 0);  // the same packet again
  g_native_test_now += kEngineTestMs;
  ASSERT_EQ(h.send(1, 48, std::vector<std::uint8_t>(287, 0)), 0);  // one byte short
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(r.counters[NATIVE_SEQUENCE_SKIPS], 0u);
  EXPECT_EQ(r.counters[NATIVE_DUPLICATES], 1u);
  EXPECT_EQ(r.counters[NATIVE_PAYLOAD_LENGTH_MISMATCH], 1u);
  EXPECT_EQ(r.counters[NATIVE_INVALID], 1u);
  EXPECT_EQ(h.delivered_sequences(), (std::vector<std::uint16_t>{65534, 65535, 0}));
  // The parked duplicate keeps its buffer until its slot is reused.
  EXPECT_EQ(h.released, h.lent - 1);
  send_run(h, 2, 511);
  EXPECT_EQ(h.released, h.lent);
}

TEST(NativeEngineSequence, ReorderedPacketGapNoticeAndPlayout) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  for (std::uint16_t seq : {1, 2, 4, 3}) {
    g_native_test_now += kEngineTestMs;
    ASSERT_EQ(h.send(seq, seq * 48u), 0);
  }
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(r.counters[NATIVE_REORDERED], 1u);
  EXPECT_EQ(r.counters[NATIVE_SEQUENCE_SKIPS], 1u);
  EXPECT_EQ(r.counters[NATIVE_LATE], 0u);
  // The skip, the concealment and the packet that came behind the playout position.
  EXPECT_EQ(r.counters[NATIVE_PCM_DISCONTINUITIES], 3u);
  EXPECT_EQ(h.delivered_sequences(), (std::vector<std::uint16_t>{1, 2, 0xFFFF, 4}));
  EXPECT_EQ(h.deliveries[2].descriptor.frames, 48u);
  EXPECT_EQ(h.deliveries[3].descriptor.flags, NATIVE_DELIVERY_AFTER_GAP);
  EXPECT_EQ(h.deliveries[3].descriptor.frames_before, 144u);
  EXPECT_EQ(h.deliveries[3].descriptor.delivery_sequence, 4u);
}

TEST(NativeEngineSequence, LedgerTurnsAMissingPacketLostAfter20MsThenLate) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  send_run(h, 1, 2);
  g_native_test_now += kEngineTestMs;
  ASSERT_EQ(h.send(4, 4 * 48), 0);  // 3 missing
  g_native_test_now += 19 * kEngineTestMs;
  ASSERT_EQ(native_c_service(h.engine), 0);  // the first report
  EXPECT_EQ(h.reports.back().counters[NATIVE_GAPS], 0u);
  g_native_test_now += 1 * kEngineTestMs;
  ASSERT_EQ(native_c_service(h.engine), 0);  // expires the entry; no report within 1 s
  ASSERT_EQ(h.send(3, 3 * 48), 0);
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(r.counters[NATIVE_GAPS], 1u);
  EXPECT_EQ(r.counters[NATIVE_LATE], 1u);
  EXPECT_EQ(r.counters[NATIVE_REORDERED], 0u);
}

TEST(NativeEngineSequence, JumpOf600FlushesWithoutNotices) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  send_run(h, 1, 3);
  g_native_test_now += kEngineTestMs;
  ASSERT_EQ(h.send(603, 603 * 48), 0);
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(r.counters[NATIVE_SEQUENCE_SKIPS], 599u);
  EXPECT_EQ(r.counters[NATIVE_GAP_LEDGER_OVERFLOW], 343u);
  EXPECT_EQ(h.delivered_sequences(), (std::vector<std::uint16_t>{1, 2, 3, 603}));
  g_native_test_now += 30 * kEngineTestMs;
  EXPECT_EQ(h.report_now().counters[NATIVE_GAPS], 256u);
}

TEST(NativeEngineSequence, HeaderRefusals) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  ASSERT_EQ(h.receive(rtp_packet(1, 48, 0x99, 97, std::vector<std::uint8_t>(288))), 0);
  ASSERT_EQ(h.receive(rtp_packet(1, 48, 0x11223344, 96, std::vector<std::uint8_t>(288))), 0);
  ASSERT_EQ(h.receive(std::vector<std::uint8_t>(11, 0x80)), 0);
  ASSERT_EQ(native_c_note_refused_datagram(h.engine), 0);
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(r.counters[NATIVE_SSRC_MISMATCH], 1u);
  EXPECT_EQ(r.counters[NATIVE_PAYLOAD_TYPE_MISMATCH], 1u);
  EXPECT_EQ(r.counters[NATIVE_MALFORMED_RTP], 1u);
  EXPECT_EQ(r.counters[NATIVE_INVALID], 4u);
  EXPECT_EQ(r.counters[NATIVE_PAYLOAD_TYPE_CHANGES], 1u);
  EXPECT_EQ(r.counters[NATIVE_SSRC_CHANGES], 1u);
  EXPECT_EQ(r.packets_seen, 3u);
  EXPECT_TRUE(h.deliveries.empty());

  NativeSourceConfig am = NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48);
  NativeHarness m;
  ASSERT_EQ(m.start(am), 0);
  ASSERT_EQ(
      m.receive(rtp_packet(1, 48, am.expected_ssrc, 97, std::vector<std::uint8_t>(384), true)), 0);
  const NativeStatusReport& mr = m.report_now();
  EXPECT_EQ(mr.counters[NATIVE_AES3_RTP_HEADER_ERRORS], 1u);
  EXPECT_EQ(mr.counters[NATIVE_INVALID], 1u);
}

TEST(NativeEngineSequence, LearnsTheFirstValidSsrcThenRequiresIt) {
  NativeSourceConfig c = engine_l24();
  c.learn_ssrc = 1;
  NativeHarness h;
  ASSERT_EQ(h.start(c), 0);
  ASSERT_EQ(h.receive(rtp_packet(1, 48, 0xABCD, 97, std::vector<std::uint8_t>(288))), 0);
  ASSERT_EQ(h.receive(rtp_packet(2, 96, 0xBEEF, 97, std::vector<std::uint8_t>(288))), 0);
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(r.learned_ssrc_word, 0xABCDull | (1ull << 32));
  EXPECT_EQ(r.counters[NATIVE_SSRC_MISMATCH], 1u);
  EXPECT_EQ(r.counters[NATIVE_ACCEPTED], 1u);
}

TEST(NativeEngineSequence, RestartRelocksAtTheThirdPacket) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  send_run(h, 1000, 5);
  g_native_test_now += 2000 * kEngineTestMs;
  for (std::uint16_t seq : {10, 11, 12, 13}) {
    g_native_test_now += kEngineTestMs;
    ASSERT_EQ(h.send(seq, 90000u + seq * 48u), 0);
  }
  ASSERT_EQ(h.deliveries.size(), 7u);
  EXPECT_EQ(h.deliveries[5].descriptor.sequence, 12u);
  EXPECT_EQ(h.deliveries[6].descriptor.sequence, 13u);
  EXPECT_EQ(h.deliveries[5].descriptor.pcm_epoch, h.deliveries[4].descriptor.pcm_epoch + 1);
  EXPECT_EQ(h.released, h.lent);
}

TEST(NativeEngineSequence, PrefillParksPacketsBeforePlayout) {
  NativeSourceConfig c = engine_l24();
  c.prefill_packets = 2;
  NativeHarness h;
  ASSERT_EQ(h.start(c), 0);
  send_run(h, 1, 2);
  EXPECT_TRUE(h.deliveries.empty());
  send_run(h, 3, 1);
  EXPECT_EQ(h.delivered_sequences(), (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(NativeEngineSequence, PauseCountsAndServiceGaps) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  send_run(h, 1, 2);
  g_native_test_now += 150 * kEngineTestMs;  // no service call in between
  ASSERT_EQ(h.send(3, 3 * 48), 0);
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(r.counters[NATIVE_ARRIVAL_PAUSES], 1u);
  EXPECT_EQ(r.counters[NATIVE_ARRIVAL_PAUSE_MAX_NS], 150 * kEngineTestMs);
  EXPECT_EQ(r.counters[NATIVE_RECEIVE_SERVICE_GAP_EVENTS], 2u);  // the pause and the report wait
  EXPECT_EQ(r.counters[NATIVE_ARRIVAL_PAUSE_SERVICE_GAP], 1u);
}

TEST(NativeEngineMeter, WindowOf4800FramesWithPeaksAndSums) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  // Channel 0 holds the most negative 24-bit sample once, channel 1 a constant 1000.
  for (int i = 0; i < 100; ++i) {
    std::vector<std::uint8_t> payload(288, 0);
    for (int f = 0; f < 48; ++f) {
      payload[f * 6 + 3] = 0x00;
      payload[f * 6 + 4] = 0x03;
      payload[f * 6 + 5] = 0xE8;
    }
    if (i == 50) payload[0] = 0x80;
    g_native_test_now += kEngineTestMs;
    ASSERT_EQ(h.send(static_cast<std::uint16_t>(i), i * 48u, payload), 0);
  }
  ASSERT_FALSE(h.reports.empty());
  const NativeStatusReport& r = h.reports.back();
  ASSERT_TRUE(r.has_meter_block);
  NativeMeterSummary summary{};
  std::uint32_t peaks[2];
  std::uint64_t sums[2];
  ASSERT_EQ(native_c_read_report_meter(&r, &summary, peaks, sums, 2), 0);
  EXPECT_EQ(summary.frames, 4800u);
  EXPECT_EQ(summary.meter_sequence, 1u);
  EXPECT_EQ(peaks[0], 8'388'608u);
  EXPECT_EQ(sums[0], 8'388'608ull * 8'388'608ull);
  EXPECT_EQ(peaks[1], 1000u);
  EXPECT_EQ(sums[1], 4800ull * 1000 * 1000);
  // The 100 packets came within 99 ms: a window spans at least 50 ms to be clean.
  EXPECT_TRUE(summary.clean);

  NativeHarness burst;
  ASSERT_EQ(burst.start(engine_l24()), 0);
  for (int i = 0; i < 100; ++i) {
    if (i % 3 == 0) g_native_test_now += kEngineTestMs;  // 100 packets in 33 ms
    ASSERT_EQ(burst.send(static_cast<std::uint16_t>(i), i * 48u), 0);
  }
  ASSERT_TRUE(burst.reports.back().has_meter_block);
  EXPECT_FALSE(burst.reports.back().meter.clean);
}

TEST(NativeEngineMeter, ObserverGetsNoticesAfterReportsWithoutBlocks) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  ASSERT_EQ(h.observe_meters(), 0);
  EXPECT_EQ(h.observe_meters(), EBUSY);
  send_run(h, 0, 200);
  ASSERT_EQ(h.notices.size(), 2u);
  EXPECT_EQ(h.notices[1].meter_sequence, 2u);
  EXPECT_EQ(h.notices[1].frames, 4800u);
  const NativeStatusReport& r = h.reports.back();
  EXPECT_FALSE(r.has_meter_block);
  EXPECT_EQ(r.meter.peak[0], 0u);
  EXPECT_EQ(h.notices[1].reported_at, r.reported_at);
  NativeMeterSummary s;
  std::uint32_t p[1];
  std::uint64_t q[1];
  EXPECT_EQ(native_c_read_report_meter(&r, &s, p, q, 1), EINVAL);
}

TEST(NativeEngineMeter, GapOfThreePacketsGivesThreeNotices) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24()), 0);
  send_run(h, 1, 1);
  g_native_test_now += kEngineTestMs;
  ASSERT_EQ(h.send(5, 5 * 48), 0);
  EXPECT_EQ(h.delivered_sequences(), (std::vector<std::uint16_t>{1, 0xFFFF, 0xFFFF, 0xFFFF, 5}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(h.deliveries[i].descriptor.frames, 48u);
    EXPECT_EQ(h.deliveries[i].descriptor.flags, NATIVE_DELIVERY_GAP);
  }
  EXPECT_EQ(h.deliveries[4].descriptor.flags, NATIVE_DELIVERY_AFTER_GAP);
  EXPECT_EQ(h.report_now().counters[NATIVE_CONCEALED_FRAMES], 144u);
}

TEST(NativeEnginePcm, BlocksOf10MsLittleEndianWithConcealment) {
  NativeHarness h;
  ASSERT_EQ(h.start(engine_l24(), /*with_sink=*/false), 0);
  std::vector<std::uint8_t> payload(288);
  for (int f = 0; f < 48; ++f) {
    payload[f * 6 + 0] = 0x12, payload[f * 6 + 1] = 0x34, payload[f * 6 + 2] = 0x56;
    payload[f * 6 + 3] = 0xFF, payload[f * 6 + 4] = 0xFF, payload[f * 6 + 5] = 0xFE;
  }
  for (std::uint16_t seq = 0; seq < 10; ++seq) {
    g_native_test_now += kEngineTestMs;
    ASSERT_EQ(h.send(seq, seq * 48u, payload), 0);
  }
  ASSERT_EQ(h.blocks.size(), 1u);
  const auto& b = h.blocks[0];
  EXPECT_EQ(b.header.flags, 5u);
  EXPECT_EQ(b.header.frames, 480u);
  EXPECT_EQ(b.header.channels, 2u);
  EXPECT_EQ(b.header.block_sequence, 1u);
  EXPECT_EQ(b.header.pcm_epoch, 1u);
  ASSERT_EQ(b.samples.size(), 480u * 6);
  EXPECT_EQ(std::vector<std::uint8_t>(b.samples.begin(), b.samples.begin() + 6),
            (std::vector<std::uint8_t>{0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF}));
  EXPECT_EQ(std::memcmp(b.header.instance_id, b.descriptor.instance_id, 16), 0);
  EXPECT_EQ(b.descriptor.binding_handle, 7u);
  // A lost packet: the epoch steps at the skip and the concealed frames are zeros.
  g_native_test_now += kEngineTestMs;
  ASSERT_EQ(h.send(11, 11 * 48u, payload), 0);
  ASSERT_EQ(native_c_retire(h.engine), 0);
  ASSERT_GE(h.blocks.size(), 2u);
  EXPECT_EQ(h.blocks[1].header.flags & 5u, 5u);
  EXPECT_EQ(h.blocks[1].header.pcm_epoch, 2u);
  bool concealed = false;
  for (const auto& block : h.blocks) concealed |= (block.header.flags & 2u) != 0;
  EXPECT_TRUE(concealed);
}

TEST(NativeEngineReport, Readers) {
  EXPECT_EQ(native_c_counter_count(), 46u);
  EXPECT_STREQ(native_c_counter_name(45), "ssrc_changes");
  EXPECT_STREQ(native_c_counter_name(0), "accepted");
  EXPECT_EQ(native_c_counter_name(46), nullptr);
  NativeStatusReport r{};
  r.version = 1;
  r.size = sizeof r;
  r.aes3_channel_status_block[63][2] = 42;
  r.leg_counters[1][5] = 9;
  std::uint64_t v = 0;
  ASSERT_EQ(native_c_read_report_value(&r, NATIVE_VALUE_CHANNEL_STATUS_BLOCK, 191, &v), 0);
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(native_c_read_report_value(&r, NATIVE_VALUE_CHANNEL_STATUS_BLOCK, 192, &v), EINVAL);
  ASSERT_EQ(native_c_read_report_value(&r, NATIVE_VALUE_LEG_COUNTERS, 11, &v), 0);
  EXPECT_EQ(v, 9u);
  EXPECT_EQ(native_c_read_report_value(&r, 4, 0, &v), EINVAL);
  EXPECT_EQ(native_c_read_report_value(&r, NATIVE_VALUE_BURST_STATE, 1344, &v), EINVAL);
  EXPECT_EQ(native_c_read_counter(&r, 46, &v), EINVAL);
  NativeReportHeader header{};
  EXPECT_EQ(native_c_read_report_header(&r, &header), 0);
  r.size -= 8;
  EXPECT_EQ(native_c_read_report_header(&r, &header), EINVAL);
}

// ----- two legs -----------------------------------------------------------------------------

NativeSourceConfig merge_config() {
  NativeSourceConfig c = engine_l24();
  c.legs = 2;
  return c;
}

std::vector<std::uint8_t> merge_packet_bytes(std::uint16_t seq, std::uint8_t fill = 0) {
  return rtp_packet(seq, seq * 48u, 0x11223344, 97, std::vector<std::uint8_t>(288, fill));
}

TEST(NativeEngineMerge, SameDatagramOnBothLegsGivesOneCopyAndTheSkew) {
  NativeHarness h;
  ASSERT_EQ(h.start(merge_config()), 0);
  ASSERT_EQ(h.receive(merge_packet_bytes(1), 0), 0);
  g_native_test_now += 300'000;
  ASSERT_EQ(h.receive(merge_packet_bytes(1), 1), 0);
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(h.delivered_sequences(), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(r.leg_counters[1][2], 1u);  // duplicates on the later leg
  EXPECT_TRUE(r.skew_valid_read);
  EXPECT_TRUE(r.skew_valid);
  EXPECT_EQ(r.skew, 300'000);
  ASSERT_EQ(h.receive(merge_packet_bytes(2), 1), 0);
  g_native_test_now += 300'000;
  ASSERT_EQ(h.receive(merge_packet_bytes(2), 0), 0);
  EXPECT_EQ(h.report_now().skew, -300'000);
  EXPECT_EQ(h.released, h.lent);
}

TEST(NativeEngineMerge, LateCopyIsStaleAndInvalidatesTheSkew) {
  NativeHarness h;
  ASSERT_EQ(h.start(merge_config()), 0);
  ASSERT_EQ(h.receive(merge_packet_bytes(1), 0), 0);
  g_native_test_now += 25 * kEngineTestMs;
  ASSERT_EQ(h.receive(merge_packet_bytes(1), 1), 0);
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(r.leg_counters[1][2], 1u);
  EXPECT_EQ(r.leg_counters[1][4], 1u);
  EXPECT_FALSE(r.skew_valid);
}

TEST(NativeEngineMerge, ConflictingBytesAndJumps) {
  NativeHarness h;
  ASSERT_EQ(h.start(merge_config()), 0);
  ASSERT_EQ(h.receive(merge_packet_bytes(1, 0), 0), 0);
  ASSERT_EQ(h.receive(merge_packet_bytes(1, 5), 1), 0);
  g_native_test_now += kEngineTestMs;
  ASSERT_EQ(h.receive(merge_packet_bytes(5001), 0), 0);
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(r.timestamp_conflicts, 1u);
  EXPECT_EQ(r.refused_jumps, 1u);
  EXPECT_EQ(r.leg_counters[0][4], 1u);
  EXPECT_EQ(h.delivered_sequences(), (std::vector<std::uint16_t>{1}));
}

TEST(NativeEngineMerge, MissingPacketWaits20MsThenTheNextIsReleased) {
  NativeHarness h;
  ASSERT_EQ(h.start(merge_config()), 0);
  ASSERT_EQ(h.receive(merge_packet_bytes(1), 0), 0);
  g_native_test_now += kEngineTestMs;
  ASSERT_EQ(h.receive(merge_packet_bytes(3), 0), 0);
  EXPECT_EQ(h.delivered_sequences(), (std::vector<std::uint16_t>{1}));
  g_native_test_now += 19 * kEngineTestMs;
  ASSERT_EQ(native_c_service(h.engine), 0);
  EXPECT_EQ(h.deliveries.size(), 1u);
  g_native_test_now += 1 * kEngineTestMs;
  ASSERT_EQ(native_c_service(h.engine), 0);
  EXPECT_EQ(h.delivered_sequences(), (std::vector<std::uint16_t>{1, 0xFFFF, 3}));
}

TEST(NativeEngineMerge, ResumesAfterSilenceWithTheStepTakenFromTheTimestamp) {
  NativeHarness h;
  ASSERT_EQ(h.start(merge_config()), 0);
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    g_native_test_now += kEngineTestMs;
    ASSERT_EQ(h.receive(merge_packet_bytes(seq), 0), 0);
  }
  g_native_test_now += 3000 * kEngineTestMs;
  const std::uint32_t later = 200'000;
  const std::uint16_t seq = static_cast<std::uint16_t>(3 + later);
  ASSERT_EQ(
      h.receive(rtp_packet(seq, (3 + later) * 48u, 0x11223344, 97, std::vector<std::uint8_t>(288)),
                0),
      0);
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(r.refused_jumps, 0u);
  EXPECT_EQ(r.leg_counters[0][1], 4u);
  EXPECT_EQ(h.deliveries.back().descriptor.sequence, seq);
}

}  // namespace
