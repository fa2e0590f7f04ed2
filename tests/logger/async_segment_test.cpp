// The asynchronous segment writer end to end on a real storage thread in a temporary recording
// root: full and short segments, the pad byte, splits and discontinuities, refusals that leave no
// manifest, the cleanup of a half-made one, custody and the shutdown's witness; and the finished
// files read back by real peers (sha256sum, soxi, flac, sox, sqlite3, strace), plus kill -9 of a
// writer process at random points.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "logger/async_segment.hpp"
#include "logger/async_writer.hpp"
#include "logger/manifest.hpp"
#include "recording_quota/ledger.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_data.hpp"

namespace async_segment_test {

using namespace logger;

constexpr std::string_view kWriterSession = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOwnerSession = "fedcba9876543210fedcba9876543210";

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A shard set up on a temporary root with a storage thread of its own.
struct WriterRig {
  // Temporary directories of their own unless the caller names the root (a child process that
  // may be killed keeps everything under the parent's directory).
  std::optional<test_support::TempDir> own_root;
  std::optional<test_support::TempDir> own_data;
  std::string root;
  std::string data;
  AsyncShard shard;
  AsyncWriterSetup setup;
  SegmentWriteState state;
  recording_quota::InstalledLedger installed{std::make_shared<recording_quota::QuotaLedger>()};
  std::uint64_t sequence = 0;
  std::uint64_t position = 0;

  explicit WriterRig(std::uint64_t segment_seconds = 1, bool inventory = true,
                     std::string root_path = {}) {
    if (root_path.empty()) {
      own_root.emplace("async-writer");
      own_data.emplace("async-writer-data");
      root = own_root->path();
      data = own_data->path();
    } else {
      root = root_path;
      data = root_path + "-data";
      ::mkdir(data.c_str(), 0700);
    }
    setup.root_path = root;
    setup.writer_session = std::string(kWriterSession);
    setup.owner_session = std::string(kOwnerSession);
    setup.queue_depth = 4;
    setup.file_bound = 4;
    setup.deadline_sec = std::numeric_limits<std::int64_t>::max();
    setup.identity = "test root";
    if (inventory) setup.inventory_directory = data + "/inventory";
    setup.evidence_root = [](archive::Inventory&, int) -> common::IoResult<void> { return {}; };
    setup.metadata_budget = std::make_shared<BoundedBudget>(setup.owner_session, 1ULL << 40);
    setup.ring_budget = std::make_shared<BoundedBudget>(setup.owner_session, 1ULL << 40);
    setup.data_budget = std::make_shared<BoundedBudget>(setup.owner_session, 1ULL << 40);
    auto made = setup_async_writer(shard, setup);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    if (!made) return;
    state = async_write_state(shard, setup);
    state.segment_seconds = segment_seconds;
  }

  // A chunk following the previous one, its bytes a ramp that differs per frame.
  common::IoResult<void> write(std::uint64_t frames, std::uint64_t channels = 2, bool l24 = false,
                               std::uint32_t flags = 1) {
    const std::uint64_t bps = l24 ? 3 : 2;
    FormattedChunk data{sequence + 1, position, frames, channels, bps, {}};
    data.bytes.resize(frames * channels * bps);
    for (std::size_t i = 0; i < data.bytes.size(); ++i)
      data.bytes[i] = static_cast<std::uint8_t>((position * channels * bps + i) * 7 + 3);
    return write_bytes(std::move(data), flags, l24);
  }
  common::IoResult<void> write_bytes(FormattedChunk data, std::uint32_t flags, bool l24) {
    PcmChunk chunk;
    chunk.source = "src-1";
    chunk.run = "run-1";
    chunk.first_sample_position = data.first_sample_position;
    chunk.sequence = data.sequence;
    chunk.total_frames = data.total_frames;
    chunk.channels = data.channels;
    chunk.sample_rate = 48000;
    chunk.is_24bit = l24;
    chunk.flags = flags;
    sequence = data.sequence;
    position = data.first_sample_position + data.total_frames;
    state.chunk_buffer = std::move(data);
    return write_chunk(state, chunk);
  }
  // Finalises the open segment (if any) as a stopping writer does.
  DrainOutcome drain() {
    std::vector<std::optional<AsyncSegment>> open;
    if (state.segment) open.push_back(std::move(state.segment));
    state.segment.reset();
    return finalise_all(std::move(open), *state.lane,
                        FinalisationContext{state.inventory, state.commit_context});
  }
  common::IoResult<ShutdownProgress> shutdown() {
    for (int i = 0; i < 200000; ++i) {
      auto step = shutdown_async_storage(shard, &state);
      if (!step || *step == ShutdownProgress::Done) return step;
      std::this_thread::yield();
    }
    return ShutdownProgress::NotYet;
  }
  std::vector<FinalisedSegment> finalised() const {
    std::vector<FinalisedSegment> out;
    for (const auto& e : state.events)
      if (const auto* f = std::get_if<FinalisedSegment>(&e)) out.push_back(*f);
    return out;
  }
  std::string wav(const std::string& id) const { return root + "/" + id + ".wav"; }
  std::string json(const std::string& id) const { return root + "/" + id + ".json"; }
};

// The manifest on disk, decoded and validated against its own id.
SegmentManifest read_written_manifest(const std::string& path, const std::string& id) {
  const std::string text = file_text(path);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto m = read_segment_manifest(std::string_view(text).substr(0, text.size() - 1));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  if (!m) return {};
  auto valid = validate_segment_manifest(*m, id);
  EXPECT_TRUE(valid.has_value()) << (valid ? "" : valid.error().message());
  return *m;
}

std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

TEST(AsyncSegmentWriter, FullAndShortSegmentsCarryTheDigestOfTheFileTheyDescribe) {
  WriterRig rig(1);
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(rig.write(48).has_value()) << i;
  auto drained = rig.drain();
  ASSERT_FALSE(drained.error) << drained.error->message();
  auto segments = rig.finalised();
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(drained.finalised.size(), 1u);
  segments.push_back(drained.finalised[0]);
  const std::uint64_t expected_frames[] = {48000, 24000};
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& f = segments[k];
    const std::string audio = file_text(rig.wav(f.segment_id));
    EXPECT_EQ(f.frames, expected_frames[k]);
    EXPECT_EQ(audio.size(), 44 + f.frames * 4);
    EXPECT_EQ(le32_at(audio, 40), f.frames * 4) << "the header states the frames written";
    EXPECT_EQ(common::sha256_hex(audio), f.sha256);
    const auto m = read_written_manifest(rig.json(f.segment_id), f.segment_id);
    EXPECT_EQ(m.sha256, f.sha256);
    EXPECT_EQ(m.bytes, audio.size());
    EXPECT_EQ(m.frames, f.frames);
    ASSERT_TRUE(m.retention.has_value());
    EXPECT_EQ(m.retention->owner, kOwnerSession);
    EXPECT_TRUE(f.inventory_acknowledged);
    EXPECT_EQ(f.route_key, "pcm");
    EXPECT_EQ(f.session_key, kWriterSession);
    EXPECT_TRUE(std::filesystem::exists(rig.root + "/" + f.segment_id + ".intent"));
  }
  EXPECT_EQ(segments[1].first.next_sample_position, 48000u);
  auto done = rig.shutdown();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, ShutdownProgress::Done);
  // Every byte reserved for the segments was settled or given back.
  EXPECT_EQ(recording_quota::current_quota_ledger()->reserved_bytes(), 0u);
}

TEST(AsyncSegmentWriter, OddDataGetsOnePadByteAndAShortSegmentIsReread) {
  WriterRig rig(1);
  ASSERT_TRUE(rig.write(47, 1, true).has_value());
  auto drained = rig.drain();
  ASSERT_FALSE(drained.error) << drained.error->message();
  ASSERT_EQ(drained.finalised.size(), 1u);
  const auto& f = drained.finalised[0];
  const std::string audio = file_text(rig.wav(f.segment_id));
  ASSERT_EQ(audio.size(), 44u + 141 + 1);
  EXPECT_EQ(audio.back(), '\0');
  EXPECT_EQ(le32_at(audio, 40), 141u);
  EXPECT_EQ(le32_at(audio, 4), 36u + 142);
  EXPECT_EQ(common::sha256_hex(audio), f.sha256);
  EXPECT_EQ(read_written_manifest(rig.json(f.segment_id), f.segment_id).sha256, f.sha256);
  ASSERT_TRUE(rig.shutdown().has_value());
}

TEST(AsyncSegmentWriter, AChunkLargerThanTheRoomLeftSplitsWithoutAGap) {
  WriterRig rig(1);
  for (int i = 0; i < 103; ++i) ASSERT_TRUE(rig.write(470).has_value());
  auto drained = rig.drain();
  ASSERT_FALSE(drained.error);
  auto segments = rig.finalised();
  ASSERT_EQ(segments.size(), 1u);
  const auto second = drained.finalised.at(0);
  EXPECT_EQ(segments[0].frames, 48000u);
  EXPECT_EQ(second.frames, 103u * 470 - 48000);
  const auto m = read_written_manifest(rig.json(second.segment_id), second.segment_id);
  EXPECT_TRUE(m.gaps_before.empty());
  EXPECT_EQ(m.first_sample_position, 48000u);
  EXPECT_EQ(m.first_sequence, 103u);
  EXPECT_EQ(m.first_sequence_frame_offset, 60u);
  // The chain is the chunks' bytes in order.
  const std::string a = file_text(rig.wav(segments[0].segment_id));
  const std::string b = file_text(rig.wav(second.segment_id));
  EXPECT_EQ(static_cast<unsigned char>(b[44]), static_cast<std::uint8_t>((48000ULL * 4) * 7 + 3));
  EXPECT_EQ(static_cast<unsigned char>(a[44 + 48000 * 4 - 1]),
            static_cast<std::uint8_t>((48000ULL * 4 - 1) * 7 + 3));
  ASSERT_TRUE(rig.shutdown().has_value());
}

TEST(AsyncSegmentWriter, ADiscontinuityOrAJumpFinalisesTheOpenSegmentBeforeWriting) {
  WriterRig rig(60);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rig.write(48).has_value());
  ASSERT_TRUE(rig.write(48, 2, false, 1 | kChunkDiscontinuity).has_value());
  ASSERT_GE(rig.state.events.size(), 12u);
  // The finalised segment comes before the receipt of the chunk that did not continue it.
  ASSERT_TRUE(std::holds_alternative<FinalisedSegment>(rig.state.events[10]));
  ASSERT_TRUE(std::holds_alternative<AppendReceipt>(rig.state.events[11]));
  const auto first = std::get<FinalisedSegment>(rig.state.events[10]);
  EXPECT_EQ(first.frames, 480u);
  rig.position += 96;  // a jump in the sample position
  ASSERT_TRUE(rig.write(48).has_value());
  EXPECT_EQ(rig.finalised().size(), 2u);
  auto drained = rig.drain();
  ASSERT_FALSE(drained.error);
  const auto second = rig.finalised()[1];
  const auto m = read_written_manifest(rig.json(second.segment_id), second.segment_id);
  EXPECT_FALSE(m.gaps_before.empty());
  const auto third = drained.finalised.at(0);
  const auto m3 = read_written_manifest(rig.json(third.segment_id), third.segment_id);
  EXPECT_FALSE(m3.gaps_before.empty());
  ASSERT_TRUE(rig.shutdown().has_value());
}

TEST(AsyncSegmentWriter, BatchesMarkOnlyTheirFirstChunkAndRefuseUnknownFlags) {
  WriterRig rig(60);
  const auto item = [&](std::uint32_t flags, std::uint64_t seq, std::uint64_t pos) {
    BatchItem b;
    b.packet_flags = flags;
    b.chunk.source = "src-1";
    b.chunk.run = "run-1";
    b.chunk.first_sample_position = pos;
    b.chunk.sequence = seq;
    b.chunk.total_frames = 48;
    b.chunk.channels = 2;
    b.chunk.sample_rate = 48000;
    b.data = FormattedChunk{seq, pos, 48, 2, 2, std::vector<std::uint8_t>(192, 1)};
    return b;
  };
  std::vector<BatchItem> batch;
  batch.push_back(item(1, 1, 0));
  batch.push_back(item(1, 2, 48));
  auto first = write_batch(rig.state, std::move(batch));
  ASSERT_FALSE(first.error);
  ASSERT_EQ(first.events.size(), 2u);
  batch.clear();
  batch.push_back(item(5, 3, 96));
  batch.push_back(item(5, 4, 144));
  auto second = write_batch(rig.state, std::move(batch));
  ASSERT_FALSE(second.error);
  // The discontinuity of the first item closed the open segment; the second item continued.
  ASSERT_EQ(second.events[0].size(), 2u);
  EXPECT_TRUE(std::holds_alternative<FinalisedSegment>(second.events[0][0]));
  ASSERT_EQ(second.events[1].size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AppendReceipt>(second.events[1][0]));
  batch.clear();
  batch.push_back(item(1, 5, 192));
  batch.push_back(item(3, 6, 240));
  auto third = write_batch(rig.state, std::move(batch));
  ASSERT_TRUE(third.error.has_value());
  EXPECT_EQ(third.error->message(), "unsupported original packet flags");
  EXPECT_EQ(third.error->kind(), common::IoErrorKind::Other);
  EXPECT_EQ(third.events.size(), 1u);
  ASSERT_FALSE(rig.drain().error);
  ASSERT_TRUE(rig.shutdown().has_value());
}

TEST(AsyncSegmentWriter, AFileChangedByAnotherHandIsRefusedAndGetsNoManifest) {
  WriterRig rig(60);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rig.write(48).has_value());
  const std::string id = rig.state.segment->segment_id;
  { std::ofstream(rig.wav(id), std::ios::app | std::ios::binary) << "xyz"; }
  auto drained = rig.drain();
  ASSERT_TRUE(drained.error.has_value());
  EXPECT_EQ(drained.error->message(), kBoundedContainer);
  EXPECT_FALSE(std::filesystem::exists(rig.json(id)));
  ASSERT_EQ(drained.unfinalised.size(), 1u);
  EXPECT_TRUE(drained.unfinalised[0].failed);
  // The failed segment still holds its directory and audio keys: the drain cannot be clean.
  auto shut = rig.shutdown();
  ASSERT_FALSE(shut.has_value());
  EXPECT_EQ(shut.error().message(), kDrainNotClean);
}

TEST(AsyncSegmentWriter, ACleanupRemovesAManifestThatWasCreatedAndSyncsTheDirectory) {
  WriterRig rig(60);
  ASSERT_TRUE(rig.write(48).has_value());
  AsyncSegment& s = *rig.state.segment;
  { std::ofstream(rig.json(s.segment_id)) << "{"; }
  s.manifest_created = true;
  s.frames_written = 0;  // finalisation refuses at once
  auto done = finalise_or_clean(s, *rig.state.lane, FinalisationContext{});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), kInvalidFinalisation);
  EXPECT_FALSE(std::filesystem::exists(rig.json(s.segment_id)));
  EXPECT_FALSE(s.cleanup_failure.has_value());
  EXPECT_FALSE(s.manifest_created);
  EXPECT_TRUE(s.failed);
  // A segment with nothing written, or already failed, is never finalised.
  auto again = finalise_segment(s, *rig.state.lane, FinalisationContext{});
  EXPECT_EQ(again.error().message(), kInvalidFinalisation);
}

TEST(AsyncSegmentWriter, ShutdownRefusesWhileAnEffectIsRetained) {
  WriterRig rig(60);
  ASSERT_TRUE(rig.write(48).has_value());
  rig.state.segment->retained = StorageRequest{};
  auto refused = shutdown_async_storage(rig.shard, &rig.state);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kShutdownRetainsEffects);
  // Once the effect is settled the drain can proceed.
  rig.state.segment->retained.reset();
  ASSERT_FALSE(rig.drain().error);
  auto done = rig.shutdown();
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

TEST(AsyncSegmentWriter, SetUpAndCloseGuardTheirShard) {
  WriterRig rig(60);
  auto twice = setup_async_writer(rig.shard, rig.setup);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), kSetupNotPristine);
  EXPECT_EQ(async_close(rig.shard, 0).error().message(), kCloseCustodyDiffers);
  EXPECT_EQ(async_close(rig.shard, 1).error().message(), kCloseCustodyDiffers);
  ASSERT_TRUE(rig.write(48).has_value());
  rig.shard.open_segments.emplace("pcm", std::move(*rig.state.segment));
  rig.state.segment.reset();
  auto task = async_close(rig.shard, 1);
  ASSERT_TRUE(task.has_value());
  ASSERT_EQ(task->items.size(), 1u);
  EXPECT_TRUE(rig.shard.open_segments.empty());
  auto drained = finalise_all(std::move(task->items), *rig.state.lane,
                              FinalisationContext{task->inventory, {}});
  ASSERT_FALSE(drained.error);
  EXPECT_EQ(drained.finalised.size(), 1u);
  ASSERT_TRUE(rig.shutdown().has_value());
}

TEST(AsyncSegmentWriter, TheStorageGeometryFollowsItsFormulas) {
  auto g = check_async_storage_bounds(0, 3);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->depth, 1u);
  EXPECT_EQ(g->slots, 3u);
  EXPECT_EQ(g->registry_entries, 20u);
  EXPECT_EQ(g->metadata_bytes, 352u * 3 + 1048 * 3 + 337608 + 80);
  EXPECT_EQ(g->ring_bytes, 83200u * 3 + 1432);
  EXPECT_EQ(g->data_bytes, 131072u + 262144 * 3 + 65536);
  EXPECT_EQ(check_async_storage_bounds(~0ULL - 1, 1).error().message(), "async queue overflow");
  EXPECT_EQ(check_async_storage_bounds(1, 1ULL << 62).error().message(),
            "async file bound overflow");
  EXPECT_EQ(check_async_storage_bounds(1ULL << 60, 1).error().message(),
            "async storage funding overflow");
}

// ---------------------------------------------------------------------------------------
// Real peers

bool have_program(const std::string& name) {
  return test_support::run_program({"sh", "-c", "command -v " + name}).status == 0;
}

std::string self_executable() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored).string();
}

// The child half of the process tests: writes `seconds` of 1 ms stereo chunks into the root the
// parent names, in segments of one second, only when started by those tests.
TEST(AsyncWriterPeerChild, WritesSegmentsWhenAsked) {
  const char* dir = std::getenv("TOLVANE_ASYNC_WRITER_CHILD_ROOT");
  if (dir == nullptr) GTEST_SKIP() << "started only by the process tests";
  const char* seconds = std::getenv("TOLVANE_ASYNC_WRITER_CHILD_SECONDS");
  WriterRig rig(1, true, dir);
  const int chunks = std::atoi(seconds ? seconds : "2") * 1000;
  for (int i = 0; i < chunks; ++i) ASSERT_TRUE(rig.write(48).has_value());
  ASSERT_FALSE(rig.drain().error);
  ASSERT_TRUE(rig.shutdown().has_value());
}

TEST(AsyncWriterPeer, SoxSha256sumSoxiAndFlacAgreeWithEveryManifest) {
  for (const char* p : {"sox", "soxi", "sha256sum", "flac"})
    if (!have_program(p)) GTEST_SKIP() << p << " is not installed";
  test_support::TempDir work("async-writer-peer");
  ASSERT_EQ(
      test_support::run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16",
                                 work / "source.wav", "synth", "2.5", "sine", "440", "sine", "660"})
          .status,
      0);
  const auto source = test_support::read_file_bytes(work / "source.wav");
  const auto offset = test_support::wav_data_offset(source);
  ASSERT_TRUE(offset.has_value());
  const std::vector<std::uint8_t> pcm(
      source.begin() + static_cast<std::ptrdiff_t>(*offset),
      source.begin() + static_cast<std::ptrdiff_t>(*offset) + 120000 * 4);
  WriterRig rig(1);
  for (std::uint64_t k = 0; k < 2500; ++k) {
    FormattedChunk data{k + 1, k * 48, 48, 2, 2, {}};
    data.bytes.assign(pcm.begin() + static_cast<std::ptrdiff_t>(k * 192),
                      pcm.begin() + static_cast<std::ptrdiff_t>((k + 1) * 192));
    ASSERT_TRUE(rig.write_bytes(std::move(data), 1, false).has_value());
  }
  auto drained = rig.drain();
  ASSERT_FALSE(drained.error);
  auto segments = rig.finalised();
  for (auto& f : drained.finalised) segments.push_back(f);
  ASSERT_EQ(segments.size(), 3u);
  std::vector<std::string> chain = {"sox"};
  for (const auto& f : segments) {
    const auto m = read_written_manifest(rig.json(f.segment_id), f.segment_id);
    EXPECT_TRUE(m.gaps_before.empty());
    auto sum = test_support::run_program({"sha256sum", rig.wav(f.segment_id)});
    ASSERT_EQ(sum.status, 0);
    EXPECT_EQ(sum.out.substr(0, 64), m.sha256);
    auto samples = test_support::run_program({"soxi", "-s", rig.wav(f.segment_id)});
    EXPECT_EQ(samples.out, std::to_string(m.frames) + "\n");
    EXPECT_EQ(test_support::run_program({"soxi", "-r", rig.wav(f.segment_id)}).out, "48000\n");
    EXPECT_EQ(test_support::run_program({"flac", "-s", "-f", "-o", work / (f.segment_id + ".flac"),
                                         rig.wav(f.segment_id)})
                  .status,
              0);
    EXPECT_EQ(
        test_support::run_program({"flac", "-s", "-t", work / (f.segment_id + ".flac")}).status, 0);
    chain.push_back(rig.wav(f.segment_id));
  }
  chain.push_back("-t");
  chain.push_back("raw");
  chain.push_back(work / "chain.raw");
  ASSERT_EQ(test_support::run_program(chain).status, 0);
  const auto joined = test_support::read_file_bytes(work / "chain.raw");
  EXPECT_TRUE(joined == pcm) << "the chain differs from the source PCM";

  if (have_program("sqlite3")) {
    auto rows = test_support::run_program(
        {"sqlite3", "-readonly", rig.data + "/inventory/archive-inventory.sqlite",
         "SELECT id || ' ' || commit_confirmed || ' ' || finding || ' ' || bytes FROM "
         "inventory_pairs ORDER BY id"});
    ASSERT_EQ(rows.status, 0);
    std::string expected;
    for (const auto& f : segments)
      expected += f.segment_id + " 1 committed " + std::to_string(f.bytes) + "\n";
    EXPECT_EQ(rows.out, expected);
  }
  ASSERT_TRUE(rig.shutdown().has_value());
}

// The index of the first trace line at or after `from` that holds every one of the texts.
std::optional<std::size_t> trace_line(const std::vector<std::string>& lines, std::size_t from,
                                      std::initializer_list<std::string> texts) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const auto& t : texts) all = all && lines[i].find(t) != std::string::npos;
    if (all) return i;
  }
  return std::nullopt;
}

TEST(AsyncWriterPeer, StraceShowsIntentBeforeAudioAndManifestBeforeConfirmation) {
  if (!have_program("strace")) GTEST_SKIP() << "strace is not installed";
  test_support::TempDir root("async-writer-strace");
  test_support::TempDir work("async-writer-strace-out");
  // The child keeps its inventory beside its root, so the root is one level down.
  const std::string segments = root / "segments";
  ASSERT_EQ(::mkdir(segments.c_str(), 0700), 0);
  ::setenv("TOLVANE_ASYNC_WRITER_CHILD_ROOT", segments.c_str(), 1);
  ::setenv("TOLVANE_ASYNC_WRITER_CHILD_SECONDS", "2", 1);
  auto traced = test_support::run_program(
      // The leak check cannot run under a tracer; the traced child leaves it out.
      // A shard's variables would leave the child's one test to another shard.
      {"env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "ASAN_OPTIONS=detect_leaks=0",
       "strace", "-f", "-y", "-qq", "-e",
       "trace=openat,fsync,fdatasync,pwrite64", "-o", work / "trace.txt", self_executable(),
       "--gtest_filter=AsyncWriterPeerChild.WritesSegmentsWhenAsked"});
  ::unsetenv("TOLVANE_ASYNC_WRITER_CHILD_ROOT");
  ::unsetenv("TOLVANE_ASYNC_WRITER_CHILD_SECONDS");
  if (traced.status != 0 && file_text(work / "trace.txt").find("PTRACE") != std::string::npos)
    GTEST_SKIP() << "tracing is not permitted here";
  ASSERT_EQ(traced.status, 0);
  std::vector<std::string> lines;
  {
    std::ifstream in(work / "trace.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator(segments))
    if (entry.path().extension() == ".json") ids.push_back(entry.path().stem().string());
  ASSERT_EQ(ids.size(), 2u);
  const std::string dir = "<" + segments + ">";
  for (const auto& id : ids) {
    const auto intent_made = trace_line(lines, 0, {"openat(", "\"" + id + ".intent\"", "O_CREAT"});
    ASSERT_TRUE(intent_made) << id;
    const auto intent_synced = trace_line(lines, *intent_made, {"fsync(", id + ".intent>"});
    ASSERT_TRUE(intent_synced);
    const auto dir_synced = trace_line(lines, *intent_synced, {"fsync(", dir});
    ASSERT_TRUE(dir_synced);
    const auto audio_made = trace_line(lines, 0, {"openat(", "\"" + id + ".wav\"", "O_CREAT"});
    ASSERT_TRUE(audio_made);
    EXPECT_GT(*audio_made, *dir_synced) << "the audio exists only after its intent is durable";
    const auto audio_synced = trace_line(lines, *audio_made, {"fsync(", id + ".wav>"});
    ASSERT_TRUE(audio_synced);
    const auto reserved = trace_line(lines, *audio_synced, {"pwrite64(", "archive-inventory"});
    const auto manifest_made = trace_line(lines, 0, {"openat(", "\"" + id + ".json\"", "O_CREAT"});
    ASSERT_TRUE(reserved && manifest_made);
    EXPECT_GT(*manifest_made, *reserved) << "the row is reserved before the manifest exists";
    const auto manifest_synced = trace_line(lines, *manifest_made, {"fsync(", id + ".json>"});
    ASSERT_TRUE(manifest_synced);
    const auto namespace_synced = trace_line(lines, *manifest_synced, {"fsync(", dir});
    ASSERT_TRUE(namespace_synced);
    const auto confirmed = trace_line(lines, *namespace_synced, {"pwrite64(", "archive-inventory"});
    EXPECT_TRUE(confirmed) << "no inventory write after the manifest and its directory";
  }
}

TEST(AsyncWriterPeer, KillingAWriterAtRandomPointsNeverLeavesAManifestWithoutItsAudio) {
  test_support::TempDir root("async-writer-kill");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(300, 2500);
  const std::string exe = self_executable();
  for (int round = 0; round < 3; ++round) {
    const std::string dir = root / ("round-" + std::to_string(round));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::string env_root = "TOLVANE_ASYNC_WRITER_CHILD_ROOT=" + dir;
    std::string env_seconds = "TOLVANE_ASYNC_WRITER_CHILD_SECONDS=30";
    std::string filter = "--gtest_filter=AsyncWriterPeerChild.WritesSegmentsWhenAsked";
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      // A shard's variables would leave the child's one test to another shard.
      const std::string_view var(*e);
      if (var.starts_with("GTEST_TOTAL_SHARDS=") || var.starts_with("GTEST_SHARD_INDEX=")) continue;
      envp.push_back(*e);
    }
    envp.push_back(env_root.data());
    envp.push_back(env_seconds.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".json") continue;
      const std::string id = entry.path().stem().string();
      const std::string text = file_text(entry.path().string());
      if (text.empty() || text.back() != '\n') continue;  // killed while the manifest was written
      const auto m = read_written_manifest(entry.path().string(), id);
      const std::string audio = file_text(dir + "/" + id + ".wav");
      EXPECT_EQ(audio.size(), m.bytes) << id;
      EXPECT_EQ(common::sha256_hex(audio), m.sha256) << id;
    }
  }
}

}  // namespace async_segment_test
