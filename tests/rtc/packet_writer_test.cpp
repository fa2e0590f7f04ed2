// The packet writer and owned writer runs: golden little-endian blocks from known packets in the
// three wire formats, AM824 frames that are not resolved splitting runs, a programme output,
// the admitted geometries, selections, restart marks and the commit port's answers.
#include "rtc/packet_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/sample_extent.hpp"
#include "support/leased_packet.hpp"

namespace rtc {
namespace {

using test_support::am824_samples;
using test_support::big_endian_samples;
using test_support::LeasedPacket;
using test_support::packet_record;

struct CommittedBlock {
  std::string output;
  std::uint64_t packet_number = 0;
  std::uint64_t position = 0;
  std::uint32_t frames = 0;
  std::uint32_t channels = 0;
  bool bits24 = false;
  std::uint32_t mark = 0;
  std::vector<std::uint8_t> samples;
};

class RecordingPort final : public PacketCommitPort {
 public:
  std::expected<std::uint8_t, std::string> commit_packet_write(const WriterPcmBlock& b) override {
    blocks.push_back(CommittedBlock{std::string(b.output), b.packet_number, b.sample_position,
                                    b.frames, b.channels, b.bits24, b.mark,
                                    std::vector<std::uint8_t>(b.samples.begin(), b.samples.end())});
    if (!answers.empty()) {
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    }
    return std::uint8_t{0};
  }
  std::vector<CommittedBlock> blocks;
  std::vector<std::expected<std::uint8_t, std::string>> answers;
};

struct WriterRig {
  RecordingPort port;
  WriterOutput output;
  std::vector<std::uint8_t> scratch;
  explicit WriterRig(std::string name = "src-a") {
    output.name = std::move(name);
    output.port = &port;
    scratch.reserve(1536);
  }
  std::expected<WrittenCounts, WriteFailure> write(
      const LeasedPacket& p, std::optional<std::span<const std::uint32_t>> selection = {}) {
    return write_packet_samples(output,
                                WriteRequest{&scratch, &p.lease, &p.record, "src-a", selection});
  }
};

TEST(RtcPacketWriter, GoldenBlocksOfEachFormat) {
  {  // L16, 2 channels, 6 frames: one block, every sample byte-swapped.
    NativePacketRecord r = packet_record(1, 2, 6);
    r.frames_before = 960;
    LeasedPacket p(
        big_endian_samples({1, -1, 0x1234, -0x1234, 0x7FFF, -0x8000, 0, 0, 0, 0, 2, 3}, 2), r);
    WriterRig rig;
    auto written = rig.write(p);
    ASSERT_TRUE(written) << written.error().text;
    ASSERT_EQ(rig.port.blocks.size(), 1u);
    const CommittedBlock& b = rig.port.blocks[0];
    EXPECT_EQ(b.position, 960u);
    EXPECT_EQ(b.frames, 6u);
    EXPECT_FALSE(b.bits24);
    EXPECT_EQ(b.samples,
              (std::vector<std::uint8_t>{0x01, 0x00, 0xFF, 0xFF, 0x34, 0x12, 0xCC, 0xED,
                                         0xFF, 0x7F, 0x00, 0x80, 0,    0,    0,    0,
                                         0,    0,    0,    0,    0x02, 0x00, 0x03, 0x00}));
    EXPECT_EQ(written->blocks, 1u);
    EXPECT_EQ(written->bytes, 24u);
    EXPECT_EQ(written->next_frame, 6u);
    EXPECT_EQ(rig.output.progress_ordinal.load(), 1u);
  }
  {  // L24, 1 channel, 6 frames.
    LeasedPacket p(big_endian_samples({0x123456, -2, 0x7FFFFF, -0x800000, 0, 1}, 3),
                   packet_record(2, 1, 6));
    WriterRig rig;
    ASSERT_TRUE(rig.write(p));
    ASSERT_EQ(rig.port.blocks.size(), 1u);
    EXPECT_TRUE(rig.port.blocks[0].bits24);
    EXPECT_EQ(rig.port.blocks[0].samples,
              (std::vector<std::uint8_t>{0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00,
                                         0x00, 0x80, 0, 0, 0, 0x01, 0, 0}));
  }
}

TEST(RtcPacketWriter, Am824UnresolvedFrameSplitsRuns) {
  // 2 channels, 4 frames; frame 2 is not audio (resolved mask 0b1011).
  NativePacketRecord r = packet_record(3, 2, 4);
  r.am824_resolved_mask = 0b1011;
  r.frames_before = 100;
  LeasedPacket p(
      am824_samples({0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x555555, 0x666666, 0x0D0E0F, -1}), r);
  WriterRig rig;
  auto written = rig.write(p);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->unresolved_frames, 1u);
  EXPECT_EQ(written->blocks, 2u);
  EXPECT_EQ(written->frames, 3u);
  ASSERT_EQ(rig.port.blocks.size(), 2u);
  EXPECT_EQ(rig.port.blocks[0].position, 100u);
  EXPECT_EQ(rig.port.blocks[0].frames, 2u);
  EXPECT_EQ(rig.port.blocks[0].samples,
            (std::vector<std::uint8_t>{0x03, 0x02, 0x01, 0x06, 0x05, 0x04, 0x09, 0x08, 0x07, 0x0C,
                                       0x0B, 0x0A}));
  EXPECT_EQ(rig.port.blocks[1].position, 103u);
  EXPECT_EQ(rig.port.blocks[1].frames, 1u);
  EXPECT_EQ(rig.port.blocks[1].samples,
            (std::vector<std::uint8_t>{0x0F, 0x0E, 0x0D, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(rig.output.progress_ordinal.load(), 2u);
}

TEST(RtcPacketWriter, ProgrammeOutputWritesItsSelection) {
  // L24, 4 channels, 6 frames; the programme takes channels 3 then 1.
  std::vector<std::int32_t> samples;
  for (int f = 0; f < 6; ++f)
    for (int c = 0; c < 4; ++c) samples.push_back(f * 16 + c);
  LeasedPacket p(big_endian_samples(samples, 3), packet_record(2, 4, 6));
  const std::vector<std::uint32_t> selection{3, 1};
  WriterRig rig(programme_output_name("src-a", "stereo"));
  rig.output.programme = WriterProgramme{"src-a", "stereo", 2};
  auto written = rig.write(p, selection);
  ASSERT_TRUE(written) << written.error().text;
  ASSERT_EQ(rig.port.blocks.size(), 1u);
  EXPECT_EQ(rig.port.blocks[0].output, std::string("programme\0src-a\0stereo", 22));
  EXPECT_EQ(rig.port.blocks[0].channels, 2u);
  std::vector<std::uint8_t> expected;
  for (int f = 0; f < 6; ++f)
    for (int c : {3, 1}) expected.insert(expected.end(), {std::uint8_t(f * 16 + c), 0, 0});
  EXPECT_EQ(rig.port.blocks[0].samples, expected);

  // A mapping of another source, another width or another name is refused before any commit.
  struct Case {
    const char* name;
    WriterProgramme programme;
    std::string output_name;
  };
  const std::vector<Case> cases = {
      {"another source", {"src-b", "stereo", 2}, programme_output_name("src-b", "stereo")},
      {"three channels", {"src-a", "stereo", 3}, programme_output_name("src-a", "stereo")},
      {"name of another mapping", {"src-a", "stereo", 2}, programme_output_name("src-a", "mono")},
      {"no mapping name", {"src-a", "", 2}, programme_output_name("src-a", "")},
  };
  for (const Case& c : cases) {
    WriterRig other(c.output_name);
    other.output.programme = c.programme;
    auto refused = other.write(p, selection);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text, kWriterOriginMismatch) << c.name;
    EXPECT_TRUE(other.port.blocks.empty()) << c.name;
  }
  // An ordinary output must carry the packet's source identifier.
  WriterRig wrong("src-b");
  auto refused = wrong.write(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kWriterOriginMismatch);
}

TEST(RtcPacketWriter, AdmittedGeometries) {
  struct Case {
    const char* name;
    std::uint32_t format, channels, frames, rate;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"L24 8 x 64 at 48000", 2, 8, 64, 48'000, true},
      {"L24 9 x 64 at 48000", 2, 9, 64, 48'000, false},
      {"L16 12 x 48 at 48000 (1152 bytes)", 1, 12, 48, 48'000, true},
      {"L24 12 x 48 at 48000 (1728 bytes)", 2, 12, 48, 48'000, false},
      {"L24 2 x 96 at 96000", 2, 2, 96, 96'000, true},
      {"L24 2 x 64 at 96000", 2, 2, 64, 96'000, false},
      {"L16 2 x 10 at 48000", 1, 2, 10, 48'000, false},
      {"L24 2 x 64 at 44100 (384 bytes)", 2, 2, 64, 44'100, true},
      {"AM824 8 x 6 at 48000", 3, 8, 6, 48'000, true},
      {"AM824 2 x 6 at 44100", 3, 2, 6, 44'100, false},
      {"AM824 8 x 48 at 48000 (384 > 360)", 3, 8, 48, 48'000, false},
      {"AM824 2 x 12 at 48000", 3, 2, 12, 48'000, false},
  };
  for (const Case& c : cases) {
    NativePacketRecord r = packet_record(c.format, c.channels, c.frames, c.rate);
    LeasedPacket p(std::vector<std::uint8_t>(r.payload_bytes, 0), r);
    // The extent resolves for every case: only the writer's profile tells them apart.
    ASSERT_TRUE(resolve_sample_extent(p.lease, p.record)) << c.name;
    WriterRig rig;
    auto written = rig.write(p);
    EXPECT_EQ(written.has_value(), c.admitted) << c.name;
    if (!c.admitted) {
      EXPECT_EQ(written.error().text, kWriterGeometry) << c.name;
    }
  }
  // A scratch too small for the whole packet is refused the same way.
  LeasedPacket p(std::vector<std::uint8_t>(2 * 48 * 3, 0), packet_record(2, 2, 48));
  WriterRig rig;
  std::vector<std::uint8_t> small;
  small.reserve(100);
  auto written =
      write_packet_samples(rig.output, WriteRequest{&small, &p.lease, &p.record, "src-a", {}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, kWriterGeometry);
}

TEST(RtcPacketWriter, SelectionsAndSamples) {
  LeasedPacket p(std::vector<std::uint8_t>(4 * 6 * 3, 0), packet_record(2, 4, 6));
  for (const std::vector<std::uint32_t>& selection :
       {std::vector<std::uint32_t>{3, 3}, std::vector<std::uint32_t>{4}}) {
    WriterRig rig;
    auto written = rig.write(p, selection);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, kWriterInvalidSelection);
    EXPECT_TRUE(rig.port.blocks.empty());
  }
  // A record whose payload runs past the lease is not read.
  NativePacketRecord r = packet_record(2, 4, 6);
  LeasedPacket short_packet(std::vector<std::uint8_t>(4 * 6 * 3 - 1, 0), r);
  WriterRig rig;
  auto written = rig.write(short_packet);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, kWriterInvalidSamples);
}

TEST(RtcPacketWriter, RestartMarkIsConsumedByTheFirstBlock) {
  NativePacketRecord r = packet_record(3, 2, 6);
  r.flags = kRecordAfterRestart;
  r.am824_resolved_mask = 0b110111;  // two runs
  LeasedPacket p(am824_samples(std::vector<std::int32_t>(12, 7)), r);
  WriterRig rig;
  rig.output.restart_pending = true;
  ASSERT_TRUE(rig.write(p));
  ASSERT_EQ(rig.port.blocks.size(), 2u);
  EXPECT_EQ(rig.port.blocks[0].mark, kBlockRestart);
  EXPECT_EQ(rig.port.blocks[1].mark, kBlockContinuous);
  EXPECT_FALSE(rig.output.restart_pending);
  // The same packet again: the flag was consumed.
  ASSERT_TRUE(rig.write(p));
  EXPECT_EQ(rig.port.blocks[2].mark, kBlockContinuous);
  // A continuous packet never marks a restart, and still consumes the flag.
  LeasedPacket q(am824_samples(std::vector<std::int32_t>(12, 7)), packet_record(3, 2, 6));
  rig.output.restart_pending = true;
  ASSERT_TRUE(rig.write(q));
  EXPECT_EQ(rig.port.blocks[3].mark, kBlockContinuous);
  EXPECT_FALSE(rig.output.restart_pending);
}

TEST(RtcPacketWriter, CommitPortAnswers) {
  NativePacketRecord r = packet_record(3, 2, 4);
  r.am824_resolved_mask = 0b1011;
  LeasedPacket p(am824_samples(std::vector<std::int32_t>(8, 1)), r);
  {  // Accepted without progress: written, the ordinal stays.
    WriterRig rig;
    rig.port.answers = {std::uint8_t{1}, std::uint8_t{1}};
    auto written = rig.write(p);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->blocks, 2u);
    EXPECT_EQ(rig.output.progress_ordinal.load(), 0u);
  }
  {  // The second run refused: the first stays counted.
    WriterRig rig;
    rig.port.answers = {std::uint8_t{0}, std::uint8_t{2}};
    auto written = rig.write(p);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, kWriterOutputRefused);
    EXPECT_EQ(written.error().counts.blocks, 1u);
    EXPECT_EQ(written.error().counts.frames, 2u);
  }
  {  // The port's own text passes through.
    WriterRig rig;
    rig.port.answers = {std::unexpected(std::string("segment volume full"))};
    auto written = rig.write(p);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "segment volume full");
  }
  {  // A progress ordinal at its maximum.
    WriterRig rig;
    rig.output.progress_ordinal = ~std::uint64_t{0};
    auto written = rig.write(p);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, kWriterProgressExhausted);
  }
}

TEST(RtcOwnedWriterRuns, AlternatingAm824FormsOneRunPerResolvedFrame) {
  NativePacketRecord r = packet_record(3, 2, 48);
  r.am824_resolved_mask = 0x555555555555;  // frames 0, 2, 4 ... resolved
  r.frames_before = 4800;
  r.packet_number = 9;
  std::vector<std::int32_t> samples;
  for (int f = 0; f < 48; ++f) samples.insert(samples.end(), {f, -f});
  LeasedPacket p(am824_samples(samples), r);
  OwnedChunk chunk = prepare_owned_chunk(2 * 48 * 3);
  auto formatted = format_owned_chunk(chunk, p.lease, p.record, std::nullopt);
  ASSERT_TRUE(formatted) << formatted.error();
  EXPECT_EQ(formatted->run_count, 24u);
  EXPECT_EQ(formatted->unresolved_frames, 24u);
  EXPECT_EQ(chunk.buffer.size(), 24u * 6);
  for (std::size_t i = 0; i < 24; ++i) {
    auto run = chunk_run(chunk, i);
    ASSERT_TRUE(run) << i;
    EXPECT_EQ(run->first.packet_number, 9u);
    EXPECT_EQ(run->first.first_frame, 2 * i);
    EXPECT_EQ(run->first.frames, 1u);
    EXPECT_EQ(run->first.sample_position, 4800 + 2 * i);
    EXPECT_EQ(run->first.offset, 6 * i);
    const auto f = static_cast<std::int32_t>(2 * i);
    const auto neg = static_cast<std::uint32_t>(-f);
    EXPECT_EQ(std::vector<std::uint8_t>(run->second.begin(), run->second.end()),
              (std::vector<std::uint8_t>{std::uint8_t(f), 0, 0, std::uint8_t(neg),
                                         std::uint8_t(neg >> 8), std::uint8_t(neg >> 16)}));
  }
  EXPECT_FALSE(chunk_run(chunk, 24));
  EXPECT_EQ(chunk_run_bytes(chunk).size(), 6u);
}

TEST(RtcOwnedWriterRuns, ProfilesAndBounds) {
  {  // L16 at 96000 with 96 frames: one run.
    LeasedPacket p(std::vector<std::uint8_t>(96 * 2 * 2, 1), packet_record(1, 2, 96, 96'000));
    OwnedChunk chunk = prepare_owned_chunk(96 * 2 * 2);
    auto formatted = format_owned_chunk(chunk, p.lease, p.record, std::nullopt);
    ASSERT_TRUE(formatted) << formatted.error();
    EXPECT_EQ(formatted->run_count, 1u);
    EXPECT_EQ(chunk_run_bytes(chunk).size(), 384u);
  }
  LeasedPacket p(std::vector<std::uint8_t>(4 * 6 * 3, 1), packet_record(2, 4, 6));
  const std::vector<std::uint32_t> twice{1, 1};
  struct Case {
    const char* name;
    std::size_t capacity;
    bool prepared;
    std::optional<std::span<const std::uint32_t>> selection;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no run table", 100, false, std::nullopt, kOwnedNotPrepared},
      {"a channel twice", 100, true, twice, kOwnedProfile},
      {"a buffer short of the packet", 71, true, std::nullopt, kOwnedWholePacketBound},
  };
  for (const Case& c : cases) {
    OwnedChunk chunk = prepare_owned_chunk(c.capacity);
    if (!c.prepared) chunk.runs.clear();
    chunk.buffer.assign({9, 9});
    auto formatted = format_owned_chunk(chunk, p.lease, p.record, c.selection);
    ASSERT_FALSE(formatted) << c.name;
    EXPECT_STREQ(formatted.error(), c.error) << c.name;
    EXPECT_EQ(chunk.buffer, (std::vector<std::uint8_t>{9, 9})) << c.name;  // left as it was
  }
  // A chunk without runs reads as its whole buffer.
  OwnedChunk empty = prepare_owned_chunk(4);
  empty.buffer.assign({1, 2, 3});
  EXPECT_EQ(chunk_run_bytes(empty).size(), 3u);
  EXPECT_FALSE(chunk_run(empty, 0));
}

}  // namespace
}  // namespace rtc
