// The synchronous PCM writer on a temporary recording root: block admission and its loss
// records, splits across segments, rolls, the segment commit with its pad byte and header
// back-patch, sealed finalisation with its pending-target table, and the finished files read
// back by real peers (sha256sum, soxi, ffprobe, sox, sqlite3); a full tmpfs in a private mount
// namespace ends a write with storage-full.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "archive/inventory.hpp"
#include "logger/manifest.hpp"
#include "logger/writer.hpp"
#include "logger/writer_finalizer.hpp"
#include "recording_quota/ledger.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_data.hpp"

namespace writer_block_test {

using namespace logger;

constexpr std::string_view kSession = "00112233445566778899aabbccddeeff";
constexpr std::string_view kOwner = "ffeeddccbbaa99887766554433221100";

bool have_tool(const std::string& name) {
  return test_support::run_program({"sh", "-c", "command -v " + name}).status == 0;
}

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A writer on a temporary root, its blocks a ramp that differs per frame.
struct BlockRig {
  test_support::TempDir root{"sync-writer"};
  test_support::TempDir data{"sync-writer-data"};
  recording_quota::InstalledLedger installed{std::make_shared<recording_quota::QuotaLedger>()};
  LoggerWriter writer;
  std::vector<std::uint8_t> samples;
  std::uint64_t sequence = 0;
  std::uint64_t position = 0;

  explicit BlockRig(std::uint32_t segment_seconds = 1, bool inventory = false) {
    writer.root_settings.enabled = true;
    writer.root_settings.output_path = root.path();
    writer.root_settings.source_ids = {"src-1"};
    writer.root_settings.segment_seconds = segment_seconds;
    writer.writer_session = std::string(kSession);
    writer.archive_owner = std::string(kOwner);
    if (inventory) {
      common::UniqueFd fd(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      auto made = archive::Inventory::open_or_create(data.path(), fd.get(), kOwner);
      EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
      if (made) writer.inventory = std::make_shared<archive::Inventory>(std::move(*made));
    }
  }

  PcmBlock block(std::uint64_t frames, std::uint64_t channels = 2, bool l24 = false,
                 std::uint32_t flags = 1) {
    const std::uint64_t bps = l24 ? 3 : 2;
    samples.resize(frames * channels * bps);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::uint8_t>((position * channels * bps + i) * 7 + 3);
    PcmBlock b;
    b.producer = "run-1";
    b.samples = samples;
    b.block_sequence = ++sequence;
    b.first_sample_position = position;
    b.frames = frames;
    b.channels = channels;
    b.sample_rate = 48000;
    b.flags = flags;
    b.is_24bit = l24;
    position += frames;
    return b;
  }
  common::IoResult<WriterEffects> write(std::uint64_t frames, std::uint64_t channels = 2,
                                        bool l24 = false, std::uint32_t flags = 1) {
    auto b = block(frames, channels, l24, flags);
    return write_source_block(writer, "src-1", b, std::nullopt);
  }
  std::string wav(const std::string& id) const { return root / (id + ".wav"); }
  std::string json(const std::string& id) const { return root / (id + ".json"); }
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(root.path()),
                                                  std::filesystem::directory_iterator()));
  }
};

SegmentManifest manifest_of(const std::string& path) {
  auto m = read_segment_manifest(text_of(path));
  EXPECT_TRUE(m.has_value()) << path;
  return m ? *m : SegmentManifest{};
}

TEST(SyncWriterBlock, UnselectedSourceWritesNothing) {
  BlockRig rig;
  auto b = rig.block(480);
  auto done = write_source_block(rig.writer, "other", b, std::nullopt);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->empty());
  EXPECT_TRUE(rig.writer.losses.empty());
  EXPECT_EQ(rig.files(), 0u);
  rig.writer.root_settings.enabled = false;
  ASSERT_TRUE(rig.write(480).has_value());
  EXPECT_EQ(rig.files(), 0u);
}

TEST(SyncWriterBlock, MalformedBlocksRecordCappedLosses) {
  struct Case {
    const char* name;
    std::uint64_t frames;
    std::uint64_t channels;
    std::uint32_t flags;
    bool short_bytes;
    std::uint64_t lost;
  };
  const Case cases[] = {
      {"481 frames at 48 kHz", 481, 2, 1, false, 481},
      {"2000 frames", 2000, 2, 1, false, 960},
      {"flags 3", 480, 2, 3, false, 480},
      {"65 channels", 10, 65, 1, false, 10},
      {"bytes short of the frames", 480, 2, 1, true, 480},
  };
  for (const auto& c : cases) {
    BlockRig rig;
    auto b = rig.block(c.frames, c.channels, false, c.flags);
    if (c.short_bytes) b.samples = b.samples.subspan(1);
    auto done = write_source_block(rig.writer, "src-1", b, std::nullopt);
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().message(), kInvalidPcmBlock) << c.name;
    ASSERT_EQ(rig.writer.losses.size(), 1u) << c.name;
    EXPECT_EQ(rig.writer.losses[0].frames, c.lost) << c.name;
    EXPECT_EQ(rig.writer.losses[0].reason, kLossInvalidBlock) << c.name;
    EXPECT_EQ(rig.writer.dropped_frames, c.lost) << c.name;
    EXPECT_EQ(rig.files(), 0u) << c.name;
  }
}

TEST(SyncWriterBlock, RefusalsBeforeSelectionRecordNothing) {
  BlockRig rig;
  rig.writer.radio_bindings["src-1"] = "radio";
  auto refused = rig.write(480);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kRadioSourceRefusesPcm);
  EXPECT_TRUE(rig.writer.losses.empty());
}

TEST(SyncWriterBlock, SoftwareProducerNeedsItsBinding) {
  BlockRig rig;
  auto b = rig.block(480);
  b.producer = "software:radio-1";
  auto refused = write_source_block(rig.writer, "src-1", b, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kUnboundSoftwareProducer);
  ASSERT_EQ(rig.writer.losses.size(), 1u);
  EXPECT_EQ(rig.writer.losses[0].frames, 480u);

  rig.writer.software_bindings["src-1"] = SoftwareBinding{"software:radio-1", 0, {2, 0, 0}};
  EXPECT_TRUE(write_source_block(rig.writer, "src-1", b, std::nullopt).has_value());
  b.producer_generation = 7;
  EXPECT_FALSE(write_source_block(rig.writer, "src-1", b, std::nullopt).has_value());
  // A provenance that declares nothing usable refuses every block.
  rig.writer.software_bindings["src-1"] = SoftwareBinding{"software:radio-1", 7, {9, 0, 0}};
  EXPECT_FALSE(write_source_block(rig.writer, "src-1", b, std::nullopt).has_value());
}

TEST(SyncWriterBlock, QuotaAttributionRefusesWithItsCode) {
  BlockRig rig;
  {
    InstalledQuotaContext context(QuotaContextBinding{"another-source"});
    auto refused = rig.write(480);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_storage_full());
    EXPECT_EQ(recording_quota::quota_stop_code(refused.error()), std::optional<std::uint8_t>(2));
    ASSERT_EQ(rig.writer.losses.size(), 1u);
    EXPECT_EQ(rig.writer.losses[0].reason, "quota_accounting_unknown");
  }
  {
    InstalledQuotaContext context(QuotaContextBinding{"src-1"});
    EXPECT_TRUE(rig.write(480).has_value());
  }
  recording_quota::current_quota_ledger()->record_source_stop("src-1", 0);
  auto stopped = rig.write(480);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(recording_quota::quota_stop_code(stopped.error()), std::optional<std::uint8_t>(0));
  EXPECT_EQ(rig.writer.losses.back().reason, "source_recording_quota_exhausted");
  set_quota_suspended(true);
  {
    InstalledQuotaContext none(std::nullopt);
    auto suspended = rig.write(480);
    EXPECT_EQ(recording_quota::quota_stop_code(suspended.error()), std::optional<std::uint8_t>(2));
  }
  set_quota_suspended(false);
}

TEST(SyncWriterBlock, BlockOverTheLastFramesOfASegmentSplits) {
  BlockRig rig(1);
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(rig.write(480).has_value());
  ASSERT_TRUE(rig.write(380).has_value());
  ASSERT_EQ(rig.writer.open_segments.at("src-1").frames_written, 47900u);
  auto split = rig.write(480);
  ASSERT_TRUE(split.has_value()) << split.error().message();
  ASSERT_EQ(split->size(), 1u);
  EXPECT_EQ((*split)[0].frames, 48000u);
  EXPECT_EQ((*split)[0].acknowledgement, 2);
  const OpenSegment& next = rig.writer.open_segments.at("src-1");
  EXPECT_EQ(next.frames_written, 380u);
  EXPECT_EQ(next.first_sample_position, 48000u);
  EXPECT_EQ(next.first_sequence_frame_offset, 100u);
  const auto m = manifest_of(rig.json((*split)[0].segment_id));
  EXPECT_EQ(m.frames, 48000u);
  EXPECT_EQ(m.bytes, 44u + 48000u * 4);
  EXPECT_EQ(std::filesystem::file_size(rig.wav((*split)[0].segment_id)), m.bytes);
}

TEST(SyncWriterBlock, ExhaustedSegmentCounterRefuses) {
  BlockRig rig;
  rig.writer.segment_counter->store(std::numeric_limits<std::uint64_t>::max());
  auto refused = rig.write(480);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "archive identity exhausted");
  ASSERT_EQ(rig.writer.losses.size(), 1u);
  EXPECT_EQ(rig.writer.losses[0].reason, kLossUncommitted);
  EXPECT_EQ(rig.writer.losses[0].frames, 480u);
  rig.writer.segment_counter->store(std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_TRUE(rig.write(480).has_value());
  EXPECT_EQ(rig.writer.open_segments.at("src-1").segment_id,
            std::string(kSession) + "-ffffffffffffffff");
}

TEST(SyncWriterBlock, DiscontinuityAndDroppedBlockRollWithGaps) {
  BlockRig rig(1);
  ASSERT_TRUE(rig.write(480).has_value());
  auto rolled = rig.write(480, 2, false, 5);
  ASSERT_TRUE(rolled.has_value());
  ASSERT_EQ(rolled->size(), 1u);
  EXPECT_EQ((*rolled)[0].frames, 480u);
  // A block lost in between: the next segment records the missing range.
  rig.block(480);
  auto after_gap = rig.write(480);
  ASSERT_TRUE(after_gap.has_value());
  ASSERT_EQ(after_gap->size(), 1u);
  auto drained = finalise_all(rig.writer);
  ASSERT_TRUE(drained.has_value()) << drained.error().message();
  ASSERT_EQ(drained->size(), 1u);
  const auto m = manifest_of(rig.json((*drained)[0].segment_id));
  ASSERT_EQ(m.gaps_before.size(), 1u);
  EXPECT_EQ(m.gaps_before[0].reason, "missing_or_dropped_pcm");
  EXPECT_EQ(m.gaps_before[0].frames, std::optional<std::uint64_t>(480));
  EXPECT_EQ(m.gaps_before[0].first_sample_position, std::optional<std::uint64_t>(960));
}

TEST(SyncWriterCommit, OddLengthSegmentIsPaddedAndBackPatched) {
  BlockRig rig(1);
  ASSERT_TRUE(rig.write(7, 1, true).has_value());  // 21 bytes of 24-bit mono
  auto done = finalise_all(rig.writer);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_EQ(done->size(), 1u);
  const auto& e = (*done)[0];
  EXPECT_EQ(e.bytes, 44u + 21 + 1);
  const auto bytes = test_support::read_file_bytes(rig.wav(e.segment_id));
  ASSERT_EQ(bytes.size(), e.bytes);
  EXPECT_EQ(bytes.back(), 0);
  EXPECT_EQ(bytes[4] | (bytes[5] << 8), 36 + 21 + 1);  // the RIFF size counts the pad byte
  EXPECT_EQ(bytes[40] | (bytes[41] << 8), 21);         // the data size does not
  EXPECT_EQ(common::hex_encode_lower(common::sha256(std::string_view(
                reinterpret_cast<const char*>(bytes.data()), bytes.size()))),
            e.sha256);
  // The intent that funded the opening is gone once the pair is committed.
  EXPECT_FALSE(std::filesystem::exists(rig.root / (e.segment_id + ".intent")));
  EXPECT_EQ(rig.writer.stats.records[kStatFinalisePartial].count, 1u);
  EXPECT_EQ(rig.writer.stats.records[kStatVerify].count, 1u);
}

TEST(SyncWriterCommit, HeaderBackPatchRefusesAChangedFile) {
  BlockRig rig(1);
  ASSERT_TRUE(rig.write(480).has_value());
  const std::string id = rig.writer.open_segments.at("src-1").segment_id;
  ASSERT_EQ(::link(rig.wav(id).c_str(), (rig.root / "extra-link").c_str()), 0);
  const auto before = test_support::read_file_bytes(rig.wav(id));
  auto done = finalise_all(rig.writer);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), kBoundedContainerChanged);
  EXPECT_EQ(test_support::read_file_bytes(rig.wav(id)), before);
  EXPECT_FALSE(std::filesystem::exists(rig.json(id)));
  EXPECT_TRUE(rig.writer.open_segments.empty());
}

TEST(SyncWriterCommit, DrainFinalisesEveryKeyAndKeepsTheFirstError) {
  BlockRig rig(1);
  rig.writer.root_settings.source_ids = {"src-1", "src-2"};
  ASSERT_TRUE(rig.write(480).has_value());
  auto b = rig.block(480);
  b.block_sequence = 1;
  b.first_sample_position = 0;
  ASSERT_TRUE(write_source_block(rig.writer, "src-2", b, std::nullopt).has_value());
  const std::string first = rig.writer.open_segments.at("src-1").segment_id;
  const std::string second = rig.writer.open_segments.at("src-2").segment_id;
  ASSERT_EQ(::link(rig.wav(first).c_str(), (rig.root / "extra-link").c_str()), 0);
  auto done = finalise_all(rig.writer);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), kBoundedContainerChanged);
  EXPECT_TRUE(std::filesystem::exists(rig.json(second)));
  EXPECT_TRUE(rig.writer.open_segments.empty());
}

TEST(SyncWriterCommit, InventoryRowsAreConfirmedAndRecommitIsIdempotent) {
  BlockRig rig(1, true);
  ASSERT_TRUE(rig.write(480).has_value());
  auto done = finalise_all(rig.writer);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].acknowledgement, 1);
  const std::string manifest = text_of(rig.json((*done)[0].segment_id));
  EXPECT_TRUE(archive::reserve_inventory_pair(*rig.writer.inventory, manifest).has_value());
  EXPECT_TRUE(archive::confirm_inventory_pair(*rig.writer.inventory, manifest).has_value());
  if (!have_tool("sqlite3")) return;
  auto rows = test_support::run_program(
      {"sqlite3", "-readonly", rig.data / "archive-inventory.sqlite",
       "SELECT id || ' ' || commit_confirmed || ' ' || finding FROM inventory_pairs"});
  EXPECT_EQ(rows.out, (*done)[0].segment_id + " 1 committed\n");
}

TEST(SyncWriterBlock, ProgrammeBlockTakesItsChannelsInOrder) {
  BlockRig rig(1);
  common::ProgrammeIdentity programme;
  programme.programme_id = "swap";
  programme.label = "Swapped";
  programme.channels = {2, 1};
  programme.layout = common::ChannelLayout::StereoLeftRight;
  programme.source_channels = 2;
  rig.writer.root_settings.programme_selections = {{"src-1", "swap"}};
  auto b = rig.block(480);
  auto done = write_programme_block(rig.writer, "src-1", b, programme, std::nullopt);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  const std::string key = programme_output_key("src-1", "swap");
  ASSERT_TRUE(rig.writer.open_segments.contains(key));
  const std::string id = rig.writer.open_segments.at(key).segment_id;
  ASSERT_TRUE(finalise_all(rig.writer).has_value());
  const auto wav = test_support::read_file_bytes(rig.wav(id));
  ASSERT_EQ(wav.size(), 44u + 480 * 4);
  for (std::size_t f = 0; f < 480; ++f) {
    EXPECT_EQ(wav[44 + f * 4], rig.samples[f * 4 + 2]);
    EXPECT_EQ(wav[44 + f * 4 + 2], rig.samples[f * 4]);
  }
  programme.source_channels = 4;
  auto refused = write_programme_block(rig.writer, "src-1", b, programme, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kInvalidProgrammeMapping);
  EXPECT_EQ(rig.writer.losses.back().key, "src-1");
}

TEST(SyncWriterBlock, TimingStatsSaturate) {
  TimingStats t;
  t.update(5, false);
  t.update(3, true);
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.failures, 1u);
  EXPECT_EQ(t.total_ns, 8u);
  EXPECT_EQ(t.max_ns, 5u);
  EXPECT_FALSE(t.saturated);
  t.update_duration(std::numeric_limits<std::uint64_t>::max(), 0, false);
  EXPECT_TRUE(t.saturated);
  EXPECT_EQ(t.total_ns, std::numeric_limits<std::uint64_t>::max());
  TimingStats c;
  c.count = std::numeric_limits<std::uint64_t>::max();
  c.update(1, false);
  EXPECT_TRUE(c.saturated);
  EXPECT_EQ(c.count, std::numeric_limits<std::uint64_t>::max());
  const WriterStats fresh = new_writer_stats();
  EXPECT_EQ(fresh.scope, kWriterStatsScope);
  EXPECT_EQ(fresh.records[35], TimingStats{});
}

// ---------------------------------------------------------------------------------------
// Sealed finalisation

TEST(SyncWriterSealed, SubmissionTableRefusesInOrder) {
  auto started = start_sealed_finalizer(1, 4);
  ASSERT_TRUE(started.has_value());
  SealedFinalizer& f = **started;
  auto first = submit_sealed(f, "a", SealedJob{});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1u);
  auto again = submit_sealed(f, "a", SealedJob{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, kPriorTargetOwned);
  EXPECT_EQ(again.error().key, "a");
  auto other = submit_sealed(f, "b", SealedJob{});
  EXPECT_EQ(other.error().text, kFinalizerCapacity);
  EXPECT_EQ(submit_sealed(f, "", SealedJob{}).error().text, kSealedTargetBound);
  EXPECT_EQ(submit_sealed(f, std::string(769, 'k'), SealedJob{}).error().text, kSealedTargetBound);
  EXPECT_EQ(f.counter(), 1u);
}

TEST(SyncWriterSealed, LostWorkerRefusesThenStaysUnavailable) {
  auto started = start_sealed_finalizer(4, 4);
  ASSERT_TRUE(started.has_value());
  SealedFinalizer& f = **started;
  EXPECT_EQ(*submit_sealed(f, std::string(768, 'k'), SealedJob{}), 1u);
  EXPECT_EQ(*submit_sealed(f, "b", SealedJob{}), 2u);
  f.stop_and_join();
  auto lost = submit_sealed(f, "c", SealedJob{});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().text, kFinalizerWorkerLost);
  EXPECT_EQ(submit_sealed(f, "d", SealedJob{}).error().text, kFinalizerUnavailable);
}

TEST(SyncWriterSealed, PendingSealHoldsTheKeyUntilItsCompletionIsTakenIn) {
  BlockRig rig(1);
  auto started = start_sealed_finalizer(2, 4);
  ASSERT_TRUE(started.has_value());
  rig.writer.finalizer = *started;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rig.write(480).has_value());
  ASSERT_TRUE(rig.writer.finalizer->pending("src-1"));
  EXPECT_TRUE(rig.writer.open_segments.empty());
  // The next segment may be opened and written, but not filled, rolled or drained.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(rig.write(480).has_value());
  auto filling = rig.write(480);
  ASSERT_FALSE(filling.has_value());
  EXPECT_EQ(filling.error().message(), kPreviousSealedOwned);
  EXPECT_EQ(rig.writer.losses.back().reason, kLossBackpressure);
  auto roll = rig.write(10, 2, false, 5);
  ASSERT_FALSE(roll.has_value());
  EXPECT_EQ(roll.error().message(), kSealedFinalizationPending);
  auto drain = finalise_all(rig.writer);
  ASSERT_FALSE(drain.has_value());
  EXPECT_EQ(drain.error().message(), kWriterOwnsFinalization);
  auto completions = wait_sealed_idle(rig.writer);
  ASSERT_EQ(completions.size(), 1u);
  ASSERT_TRUE(completions[0].result.has_value()) << completions[0].result.error().message();
  EXPECT_EQ(completions[0].result->frames, 48000u);
  EXPECT_TRUE(std::filesystem::exists(rig.json(completions[0].result->segment_id)));
  auto drained = finalise_all(rig.writer);
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(drained->size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Real peers

TEST(SyncWriterPeer, SegmentsAgreeWithSha256sumSoxiFfprobeAndSox) {
  for (const char* p : {"sox", "soxi", "sha256sum", "ffprobe"})
    if (!have_tool(p)) GTEST_SKIP() << p << " is not installed";
  test_support::TempDir work("sync-writer-peer");
  ASSERT_EQ(test_support::run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16",
                                       work / "source.wav", "synth", "4.5", "sine", "440", "sine",
                                       "660"})
                .status,
            0);
  const auto source = test_support::read_file_bytes(work / "source.wav");
  const auto offset = test_support::wav_data_offset(source);
  ASSERT_TRUE(offset.has_value());
  const std::vector<std::uint8_t> pcm(source.begin() + static_cast<std::ptrdiff_t>(*offset),
                                      source.begin() + static_cast<std::ptrdiff_t>(*offset) +
                                          216000 * 4);
  BlockRig rig(2, true);
  WriterEffects effects;
  for (std::uint64_t k = 0; k < 450; ++k) {
    PcmBlock b;
    b.producer = "run-1";
    b.samples = std::span<const std::uint8_t>(pcm).subspan(k * 1920, 1920);
    b.block_sequence = k + 1;
    b.first_sample_position = k * 480;
    b.frames = 480;
    b.channels = 2;
    b.sample_rate = 48000;
    auto done = write_source_block(rig.writer, "src-1", b, std::nullopt);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    effects.insert(effects.end(), done->begin(), done->end());
  }
  auto drained = finalise_all(rig.writer);
  ASSERT_TRUE(drained.has_value());
  effects.insert(effects.end(), drained->begin(), drained->end());
  ASSERT_EQ(effects.size(), 3u);
  std::vector<std::string> chain = {"sox"};
  for (const auto& e : effects) {
    const auto m = manifest_of(rig.json(e.segment_id));
    EXPECT_TRUE(m.gaps_before.empty());
    EXPECT_EQ(test_support::run_program({"sha256sum", rig.wav(e.segment_id)}).out.substr(0, 64),
              m.sha256);
    EXPECT_EQ(test_support::run_program({"soxi", "-s", rig.wav(e.segment_id)}).out,
              std::to_string(m.frames) + "\n");
    EXPECT_EQ(test_support::run_program({"soxi", "-c", rig.wav(e.segment_id)}).out,
              std::to_string(m.channels) + "\n");
    EXPECT_EQ(test_support::run_program({"ffprobe", "-v", "error", "-show_entries",
                                         "stream=sample_rate", "-of", "csv=p=0",
                                         rig.wav(e.segment_id)})
                  .out,
              std::to_string(m.sample_rate) + "\n");
    chain.push_back(rig.wav(e.segment_id));
  }
  chain.insert(chain.end(), {"-t", "raw", work / "chain.raw"});
  ASSERT_EQ(test_support::run_program(chain).status, 0);
  EXPECT_TRUE(test_support::read_file_bytes(work / "chain.raw") == pcm);
}

// A child in a mount namespace of its own writes into a full 1 MiB tmpfs: the write ends with
// storage-full and every refused frame is counted. Exit 0 means all checks held; 77 skips.
int write_into_full_tmpfs(const std::string& mount_point) {
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) return 77;
  recording_quota::InstalledLedger installed(std::make_shared<recording_quota::QuotaLedger>());
  LoggerWriter w;
  w.root_settings.enabled = true;
  w.root_settings.output_path = mount_point;
  w.root_settings.source_ids = {"src-1"};
  w.root_settings.segment_seconds = 60;
  w.writer_session = std::string(kSession);
  w.archive_owner = std::string(kOwner);
  std::vector<std::uint8_t> samples(480 * 4, 0x5a);
  std::uint64_t accepted = 0;
  for (std::uint64_t k = 0; k < 1000; ++k) {
    PcmBlock b;
    b.producer = "run-1";
    b.samples = samples;
    b.block_sequence = k + 1;
    b.first_sample_position = k * 480;
    b.frames = 480;
    b.channels = 2;
    b.sample_rate = 48000;
    auto done = write_source_block(w, "src-1", b, std::nullopt);
    if (done) {
      accepted += 480;
      continue;
    }
    if (done.error().kind() != common::IoErrorKind::StorageFull) return 2;
    std::uint64_t lost = 0;
    for (const auto& l : w.losses) lost += l.frames;
    // The abandoned segment's frames and the refused block's.
    if (lost != accepted + 480 || w.dropped_frames != lost) return 3;
    if (w.losses.back().reason != kLossUncommitted) return 4;
    return 0;
  }
  return 5;
}

TEST(SyncWriterPeer, FullTmpfsEndsTheWriteAsStorageFull) {
  test_support::TempDir mount_point("sync-writer-tmpfs");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(write_into_full_tmpfs(mount_point.path()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace writer_block_test
