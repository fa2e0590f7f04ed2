// Peak and energy blocks and the result table: block boundaries inside a packet, restarts,
// AM824 frames that are not resolved, the most negative sample, and the table's bounds.
#include "rtc/pcm_check_block.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support/pcm_checker.hpp"

namespace rtc {
namespace {

using test_support::l24_bytes;

// The samples of one packet over `bytes`, which the caller keeps alive: a record of the layout
// and an extent over exactly those bytes (which may be short of the layout).
struct BlockPacket {
  NativePacketRecord record;
  const std::vector<std::uint8_t>* bytes = nullptr;
  operator SampleExtent() const { return SampleExtent{bytes->data(), bytes->size(), &record}; }
};

BlockPacket block_samples(const std::vector<std::uint8_t>& bytes, WireFormat format,
                          std::uint32_t channels, std::uint32_t frames,
                          std::uint64_t mask = ~std::uint64_t{0}) {
  BlockPacket packet{
      test_support::packet_record(static_cast<std::uint32_t>(format), channels, frames), &bytes};
  if (format == WireFormat::Am824)
    packet.record.am824_resolved_mask = mask & ((1ull << frames) - 1);
  return packet;
}

std::optional<std::int32_t> block_sample(const BlockPacket& packet, std::uint32_t frame,
                                         std::uint32_t channel) {
  return read_sample(packet, frame, channel);
}

TEST(RtcPcmCheckBlock, SamplesOfEachLayout) {
  const std::vector<std::uint8_t> l16{0x80, 0x00, 0x7F, 0xFF};
  EXPECT_EQ(block_sample(block_samples(l16, WireFormat::L16, 2, 1), 0, 0), -32768);
  EXPECT_EQ(block_sample(block_samples(l16, WireFormat::L16, 2, 1), 0, 1), 32767);
  const auto l24 = l24_bytes({-8388608, 8388607});
  EXPECT_EQ(block_sample(block_samples(l24, WireFormat::L24, 2, 1), 0, 0), -8388608);
  EXPECT_EQ(block_sample(block_samples(l24, WireFormat::L24, 2, 1), 0, 1), 8388607);
  // AM824: the label byte first, then the 24-bit sample.
  const std::vector<std::uint8_t> am824{0x28, 0xFF, 0xFF, 0xFE, 0x04, 0x00, 0x00, 0x05};
  EXPECT_EQ(block_sample(block_samples(am824, WireFormat::Am824, 2, 1), 0, 0), -2);
  EXPECT_EQ(block_sample(block_samples(am824, WireFormat::Am824, 2, 1), 0, 1), 5);
  // Beyond the bytes, the channels or the frames: no sample.
  EXPECT_FALSE(block_sample(block_samples(l24, WireFormat::L24, 2, 2), 1, 0));
  EXPECT_FALSE(block_sample(block_samples(l24, WireFormat::L24, 2, 1), 0, 2));
}

TEST(RtcPcmCheckBlock, PacketCrossingTheBoundaryFillsOneLane) {
  BlockAccumulator acc = make_block_accumulator(1, 48'000);
  restart_accumulator(acc, 9, 4780);
  MeasurementLanes lanes;
  std::size_t filled = 0;
  std::vector<std::int32_t> values(48, 0);
  values[0] = -3;  // in block 9
  values[19] = 5;  // frame 4800 of block 9: its last
  values[20] = 7;  // the first of block 10
  const auto bytes = l24_bytes(values);
  ASSERT_EQ(measure_packet(acc, lanes, filled, block_samples(bytes, WireFormat::L24, 1, 48)),
            MeasureResult::Ok);
  ASSERT_EQ(filled, 1u);
  EXPECT_EQ(lanes[0].block_sequence, 9u);
  EXPECT_EQ(lanes[0].frames, 4800);
  EXPECT_EQ(lanes[0].aligned, kLanePartial);
  EXPECT_EQ(lanes[0].peak[0], 5u);
  EXPECT_EQ(lanes[0].sum_squares[0], 9 + 25);
  EXPECT_EQ(acc.block.block_sequence, 10u);
  EXPECT_EQ(acc.block.frames, 28);
  EXPECT_EQ(acc.block.peak[0], 7u);
  EXPECT_EQ(acc.block.sum_squares[0], 49);
  EXPECT_EQ(acc.block.aligned, kLaneFull);
}

TEST(RtcPcmCheckBlock, BlockAfterARestartIsPartialThenFull) {
  BlockAccumulator acc = make_block_accumulator(2, 48'000);
  restart_accumulator(acc, 3, 1000);
  MeasurementLanes lanes;
  std::size_t filled = 0;
  const std::vector<std::uint8_t> silence(48 * 2 * 3, 0);
  const auto packet = block_samples(silence, WireFormat::L24, 2, 48);
  // 3800 frames complete the partial block: 79 packets give 3792, the 80th crosses.
  for (int i = 0; i < 79; ++i)
    ASSERT_EQ(measure_packet(acc, lanes, filled, packet), MeasureResult::Ok);
  EXPECT_EQ(filled, 0u);
  ASSERT_EQ(measure_packet(acc, lanes, filled, packet), MeasureResult::Ok);
  ASSERT_EQ(filled, 1u);
  EXPECT_EQ(lanes[0].aligned, kLanePartial);
  EXPECT_EQ(lanes[0].block_sequence, 3u);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(measure_packet(acc, lanes, filled, packet), MeasureResult::Ok);
  ASSERT_EQ(filled, 2u);
  EXPECT_EQ(lanes[1].aligned, kLaneFull);
  EXPECT_EQ(lanes[1].block_sequence, 4u);
  EXPECT_EQ(lanes[1].frames, 4800);
}

TEST(RtcPcmCheckBlock, UnresolvedAm824FramesAreSkipped) {
  BlockAccumulator acc = make_block_accumulator(2, 48'000);
  MeasurementLanes lanes;
  std::size_t filled = 0;
  // Four frames of two channels; frames 1 and 3 are not resolved.
  std::vector<std::uint8_t> words;
  for (int f = 0; f < 4; ++f)
    for (int c = 0; c < 2; ++c) {
      const auto v = static_cast<std::uint32_t>(f * 10 + c + 1);
      words.insert(words.end(), {0x00, static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    }
  ASSERT_EQ(
      measure_packet(acc, lanes, filled, block_samples(words, WireFormat::Am824, 2, 4, 0b0101)),
      MeasureResult::Ok);
  EXPECT_EQ(acc.block.frames, 2);
  EXPECT_EQ(acc.block.peak[0], 21u);
  EXPECT_EQ(acc.block.sum_squares[0], 1 + 21 * 21);
  EXPECT_EQ(acc.block.sum_squares[1], 4 + 22 * 22);
}

TEST(RtcPcmCheckBlock, MostNegativeSampleAddsItsMagnitude) {
  BlockAccumulator acc = make_block_accumulator(1, 48'000);
  MeasurementLanes lanes;
  std::size_t filled = 0;
  const auto bytes = l24_bytes({-8388608});
  ASSERT_EQ(measure_packet(acc, lanes, filled, block_samples(bytes, WireFormat::L24, 1, 1)),
            MeasureResult::Ok);
  EXPECT_EQ(acc.block.peak[0], 8388608u);
  EXPECT_EQ(acc.block.sum_squares[0], std::int64_t{8388608} * 8388608);
}

TEST(RtcPcmCheckBlock, MismatchesKeepWhatCameBefore) {
  MeasurementLanes lanes;
  std::size_t filled = 0;
  // The channel count differs.
  BlockAccumulator acc = make_block_accumulator(2, 48'000);
  const auto one = l24_bytes({1});
  EXPECT_EQ(measure_packet(acc, lanes, filled, block_samples(one, WireFormat::L24, 1, 1)),
            MeasureResult::Mismatch);
  // Bytes short of the frames: the first frame counts, the second is refused.
  const auto short_bytes = l24_bytes({4, 4, 9});
  EXPECT_EQ(measure_packet(acc, lanes, filled, block_samples(short_bytes, WireFormat::L24, 2, 2)),
            MeasureResult::Mismatch);
  EXPECT_EQ(acc.block.frames, 1);
  EXPECT_EQ(acc.block.peak[1], 4u);
  // A ninth block completed inside one packet: 44.1 kHz, nine blocks of 4410 frames.
  BlockAccumulator slow = make_block_accumulator(1, 44'100);
  const std::vector<std::uint8_t> silence(9 * 4410 * 2, 0);
  filled = 0;
  EXPECT_EQ(
      measure_packet(slow, lanes, filled, block_samples(silence, WireFormat::L16, 1, 9 * 4410)),
      MeasureResult::Mismatch);
  EXPECT_EQ(filled, 8u);
}

TEST(RtcPcmCheckBlock, ResultTableBoundsAndOrder) {
  ResultTable table;
  LatestMeasurement latest;
  bool overflow = false;
  bool invalid = false;
  for (std::uint64_t i = 0; i < 64; ++i)
    ASSERT_EQ(record_result(table, latest, overflow, invalid, test_support::measurement_result(i)),
              RecordResult::Accepted);
  EXPECT_EQ(latest.value, 63u);
  EXPECT_EQ(record_result(table, latest, overflow, invalid, test_support::measurement_result(64)),
            RecordResult::Refused);
  EXPECT_TRUE(overflow);
  EXPECT_FALSE(rewind_results(table));
  for (std::uint64_t i = 0; i < 64; ++i) {
    auto entry = take_result(table);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, ResultKind::Measurement);
    EXPECT_EQ(entry->value, i);
  }
  EXPECT_FALSE(take_result(table));
  EXPECT_TRUE(rewind_results(table));

  // A measurement beyond a bound is dropped and marks the kernel.
  KernelResult wide = test_support::measurement_result(1);
  wide.measurement.channels = 65;
  EXPECT_EQ(record_result(table, latest, overflow, invalid, wide), RecordResult::Refused);
  EXPECT_TRUE(invalid);
  KernelResult label = test_support::measurement_result(1);
  label.measurement.lists[2].label.assign(137, 'x');
  invalid = false;
  EXPECT_EQ(record_result(table, latest, overflow, invalid, label), RecordResult::Refused);
  EXPECT_TRUE(invalid);

  // A clearing result empties the latest measurement.
  KernelResult clear;
  clear.clears = true;
  clear.value = 9;
  ASSERT_EQ(record_result(table, latest, overflow, invalid, clear), RecordResult::Accepted);
  EXPECT_FALSE(latest.measurement);
  auto entry = take_result(table);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, ResultKind::Cleared);
  EXPECT_EQ(entry->value, 9u);
}

}  // namespace
}  // namespace rtc
