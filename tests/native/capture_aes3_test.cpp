// AES3 analysis of AM824 payloads through the engine: channel-status blocks and their CRCC, the
// audio mode decision, block sync errors, ST 337 bursts on one subframe and across the pair,
// and frames held while a channel is undecided.
#include <gtest/gtest.h>

#include "support/native_engine.hpp"

namespace {

using test_support::Am824Writer;
using test_support::g_native_test_now;
using test_support::NativeHarness;

constexpr std::uint64_t kAes3TestMs = 1'000'000;

std::uint64_t channel_word(const NativeStatusReport& r, int channel) {
  return r.aes3_channel_status_word[channel];
}
int status_mode(std::uint64_t word) {
  return static_cast<int>((word >> 32) & 3);
}
int status_crc(std::uint64_t word) {
  return static_cast<int>((word >> 38) & 7);
}

// Sends `packets` packets of 48 frames written by `writer`.
template <class Data>
void send_am824(NativeHarness& h, Am824Writer& writer, int packets, Data data,
                std::uint16_t first = 0) {
  for (int i = 0; i < packets; ++i) {
    g_native_test_now += kAes3TestMs;
    const std::uint16_t seq = static_cast<std::uint16_t>(first + i);
    ASSERT_EQ(h.send(seq, seq * 48u, writer.frames(48, data)), 0) << seq;
  }
}

auto aes3_sine = [](std::uint32_t c, std::uint64_t f) { return ((f * 997 + c * 31) % 65536) << 8; };

TEST(NativeAes3, CrccIsTheChannelStatusCrc8) {
  const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(native_c_aes3_crcc(check, sizeof check), 0x97);
}

TEST(NativeAes3, ProfessionalBlocksMatchTheirCrccAndArePcm) {
  NativeHarness h;
  ASSERT_EQ(h.start(NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48)), 0);
  Am824Writer writer;
  send_am824(h, writer, 8, aes3_sine);  // two whole blocks
  const NativeStatusReport& r = h.report_now();
  for (int c = 0; c < 2; ++c) {
    const std::uint64_t w = channel_word(r, c);
    EXPECT_EQ(status_mode(w), 1) << c;
    EXPECT_EQ(status_crc(w), 4) << c;
    EXPECT_TRUE((w >> 34) & 1);  // synced
    EXPECT_TRUE((w >> 35) & 1);  // block captured
    EXPECT_TRUE((w >> 36) & 1);  // professional
    EXPECT_EQ((w >> 41) & 0xFF, writer.status[23]);
  }
  EXPECT_EQ(r.counters[NATIVE_AES3_CRCC_MATCHES], 4u);
  EXPECT_EQ(r.counters[NATIVE_AES3_LABEL_ERRORS] + r.counters[NATIVE_AES3_PARITY_ERRORS], 0u);
  EXPECT_EQ(r.aes3_channel_status_block[0][0] & 0xFF, 0x05u);
  // Every packet reaches the sink whole and valid; the frames are metered.
  ASSERT_EQ(h.deliveries.size(), 8u);
  for (const auto& d : h.deliveries) {
    EXPECT_EQ(d.descriptor.am824, 1u);
    EXPECT_EQ(d.descriptor.valid_mask, (1ull << 48) - 1);
  }
  EXPECT_EQ(r.counters[NATIVE_DECODED_FRAMES], 384u);
  NativeSinkState state{};
  EXPECT_EQ(native_c_quiescence(h.engine, &state, sizeof state), 0);
}

TEST(NativeAes3, ConsumerAndNonAudioChannels) {
  NativeHarness consumer;
  ASSERT_EQ(consumer.start(NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48)), 0);
  Am824Writer plain;
  plain.status.assign(24, 0);
  send_am824(consumer, plain, 4, aes3_sine);
  const NativeStatusReport& r = consumer.report_now();
  EXPECT_EQ(status_mode(channel_word(r, 0)), 1);
  EXPECT_EQ(status_crc(channel_word(r, 0)), 2);
  EXPECT_EQ(r.counters[NATIVE_AES3_CRCC_NOT_PROFESSIONAL], 2u);

  NativeHarness data;
  ASSERT_EQ(data.start(NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48)), 0);
  Am824Writer non_audio;
  non_audio.status[0] |= 0x02;
  non_audio.status[23] = native_c_aes3_crcc(non_audio.status.data(), 23);
  send_am824(data, non_audio, 4, aes3_sine);
  const NativeStatusReport& n = data.report_now();
  EXPECT_EQ(status_mode(channel_word(n, 0)), 2);
  EXPECT_GT(n.counters[NATIVE_AES3_NON_AUDIO_SUBFRAMES], 0u);
  for (const auto& d : data.deliveries) EXPECT_EQ(d.descriptor.valid_mask, 0u);
  EXPECT_EQ(n.counters[NATIVE_DECODED_FRAMES], 0u);
}

TEST(NativeAes3, BlockStartInTheMiddleIsABlockError) {
  NativeHarness h;
  ASSERT_EQ(h.start(NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48)), 0);
  Am824Writer writer;
  send_am824(h, writer, 2, aes3_sine);  // frames 0..95
  writer.frame = 192 - 4;               // the writer now marks a block start 4 frames early
  send_am824(h, writer, 1, aes3_sine, 2);
  const NativeStatusReport& r = h.report_now();
  EXPECT_GE(r.counters[NATIVE_AES3_BLOCK_ERRORS], 1u);
  const auto& last = h.deliveries.back().descriptor;
  EXPECT_NE(last.valid_mask, last.frame_mask);
}

TEST(NativeAes3, StartMidBlockIsInvalidUntilTheFirstBlockStart) {
  NativeHarness h;
  ASSERT_EQ(h.start(NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48)), 0);
  Am824Writer writer;
  writer.frame = 100;
  send_am824(h, writer, 4, aes3_sine);  // frames 100..291: the block starts at the 93rd frame
  const NativeStatusReport& r = h.report_now();
  EXPECT_EQ(h.deliveries[0].descriptor.valid_mask, 0u);
  EXPECT_EQ(h.deliveries[3].descriptor.valid_mask, (1ull << 48) - 1);
  EXPECT_GT(r.counters[NATIVE_AES3_REJECTED_FRAMES], 0u);
  EXPECT_EQ(r.pending_frames, 0u);
}

// Pa, Pb, Pc (AC-3, data type 1), Pd in 16-bit words, then payload words.
std::vector<std::uint32_t> burst_words16(std::uint32_t payload_bits) {
  std::vector<std::uint32_t> w = {0xF872, 0x4E1F, 0x0001, payload_bits};
  for (std::uint32_t i = 0; i < (payload_bits + 15) / 16; ++i) w.push_back(0x1234);
  return w;
}

TEST(NativeAes3, St337BurstOnSubframeOneAndAcrossThePair) {
  NativeHarness one;
  ASSERT_EQ(one.start(NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48)), 0);
  Am824Writer writer;
  const auto words = burst_words16(64);
  send_am824(one, writer, 2, [&](std::uint32_t c, std::uint64_t f) -> std::uint32_t {
    const std::uint64_t at = f % 48;
    return c == 0 && at < words.size() ? words[at] << 8 : 0;
  });
  const NativeStatusReport& r = one.report_now();
  EXPECT_EQ(r.aes3_burst_state[1][1], 2u);  // detector 1 (subframe 1): two bursts
  EXPECT_EQ(r.aes3_burst_state[1][7], 16u);
  EXPECT_EQ(r.aes3_burst_state[1][8], 0x0001u);
  EXPECT_EQ(r.aes3_burst_state[0][1], 0u);

  NativeHarness pair;
  ASSERT_EQ(pair.start(NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48)), 0);
  Am824Writer pw;
  send_am824(pair, pw, 1, [&](std::uint32_t c, std::uint64_t f) -> std::uint32_t {
    const std::uint64_t at = 2 * (f % 48) + c;
    return at < words.size() ? words[at] << 8 : 0;
  });
  const NativeStatusReport& p = pair.report_now();
  EXPECT_EQ(p.aes3_burst_state[0][1], 1u);  // detector 0 (the pair)
  EXPECT_EQ(p.aes3_burst_state[0][9], 64u);
}

TEST(NativeAes3, GapConcealsAndResetsTheAnalyser) {
  NativeHarness h;
  ASSERT_EQ(h.start(NativeHarness::config(NATIVE_FORMAT_AM824, 2, 48)), 0);
  Am824Writer writer;
  send_am824(h, writer, 2, aes3_sine);
  writer.frames(48, aes3_sine);  // packet 2 lost
  g_native_test_now += kAes3TestMs;
  ASSERT_EQ(h.send(3, 3 * 48u, writer.frames(48, aes3_sine)), 0);
  const NativeStatusReport& r = h.report_now();
  EXPECT_GE(r.analyser_resets, 1u);
  bool notice = false;
  for (const auto& d : h.deliveries) notice |= d.descriptor.flags == NATIVE_DELIVERY_GAP;
  EXPECT_TRUE(notice);
  EXPECT_EQ(h.released, h.lent);
}

}  // namespace
