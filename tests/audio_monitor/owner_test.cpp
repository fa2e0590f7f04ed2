// The owner loop's processing of one claimed block, run on the test thread with a clock the test
// sets: freshness, geometry, publication at each 100 ms of audio, settings changes and the
// software evidence that follows every completed window.
#include <gtest/gtest.h>

#include "audio_monitor/analysis_rig.hpp"
#include "audio_monitor/evidence.hpp"
#include "audio_monitor/owner.hpp"

namespace owner_test {

using namespace audio_monitor;

struct OwnerRig {
  SoftwareService service;
  std::string id;
  OwnerToken token;
  AnalysisWorker worker;
  std::uint64_t now = 10'000'000'000;

  OwnerRig(std::uint32_t rate, std::uint32_t channels, config::AudioQualityConfig settings = {})
      : service(analysis_rig::make_service(1, settings)), id(analysis_rig::source_id(11)) {
    token = analysis_rig::admit(service.context, id, channels, rate);
    worker = make_analysis_worker(service.owners[0]);
    worker.clock = [this] { return now; };
  }

  // Hands the owner one block admitted at `admitted_ns`, as a claim would.
  void feed(BlockDescriptor block, std::shared_ptr<const std::vector<std::uint8_t>> payload,
            std::uint64_t admitted_ns) {
    auto snapshot = follow_settings(worker);
    AnalysisInput input;
    input.source_id = id;
    input.payload = std::move(payload);
    input.block = std::move(block);
    input.admission_ns = admitted_ns;
    input.entry = token.entry;
    input.settings_revision = snapshot->settings_revision;
    input.invalidation_generation = snapshot->invalidation_generation;
    input.loss_generation = token.entry->loss_generation.load();
    input.guard = AdmissionGuard(service.context->admission);
    raise_lifecycle_count(service.context->admission->accepted);
    input.guard.mark_accepted();
    input.guard.mark_claimed();
    process_claimed_input(worker, std::move(input), snapshot->loops_enabled,
                          snapshot->floor_dbfs);
  }

  void feed_block(std::uint64_t index, std::uint32_t rate, std::uint32_t channels) {
    feed(analysis_rig::block_at(id, rate, channels, index, now),
         analysis_rig::sine_block(rate, channels, index * (rate / 100)), now);
  }

  std::optional<PublishedAnalysis> published() {
    std::lock_guard lock(service.context->publication_mutex);
    auto at = service.context->publications.find(id);
    if (at == service.context->publications.end()) return std::nullopt;
    return at->second;
  }

  std::uint64_t drop(DropReason reason) { return analysis_rig::drops(service.context, reason); }
};

TEST(AnalysisOwnerTest, FreshnessIsInclusiveAt250Milliseconds) {
  struct Case {
    std::int64_t claimed_after_ns;
    std::optional<DropReason> reason;
  };
  const std::vector<Case> cases = {{0, std::nullopt},
                                   {250'000'000, std::nullopt},
                                   {250'000'001, DropReason::StaleInput},
                                   {-1, DropReason::FutureInput}};
  for (const Case& c : cases) {
    OwnerRig rig(48000, 2);
    const std::uint64_t admitted = rig.now;
    rig.now = admitted + c.claimed_after_ns;
    rig.feed(analysis_rig::block_at(rig.id, 48000, 2, 0, admitted),
             analysis_rig::sine_block(48000, 2, 0), admitted);
    const auto admission = rig.service.context->admission;
    EXPECT_EQ(admission->handled.load(), 1u) << "rejected blocks count as handled too";
    if (c.reason) {
      EXPECT_EQ(rig.drop(*c.reason), 1u) << c.claimed_after_ns;
      EXPECT_EQ(rig.token.entry->loss_generation.load(), 1u);
      EXPECT_EQ(rig.service.context->missed_blocks.load(), 1u);
      EXPECT_TRUE(rig.worker.sources.empty());
    } else {
      EXPECT_EQ(rig.token.entry->loss_generation.load(), 0u) << c.claimed_after_ns;
      ASSERT_EQ(rig.worker.sources.size(), 1u);
      EXPECT_EQ(rig.worker.sources.begin()->second.record->source.analysed_frames, 480u);
    }
  }
}

TEST(AnalysisOwnerTest, BlockGeometryMustBeExactlyTenMilliseconds) {
  struct Case {
    std::uint32_t frames;
    std::size_t bytes;
    bool measured;
  };
  const std::vector<Case> cases = {{480, 2880, true}, {479, 2874, false}, {480, 2879, false}};
  for (const Case& c : cases) {
    OwnerRig rig(48000, 2);
    BlockDescriptor block = analysis_rig::block_at(rig.id, 48000, 2, 0, rig.now);
    block.three_byte = true;
    block.frames = c.frames;
    auto payload = std::make_shared<std::vector<std::uint8_t>>(c.bytes, 0x10);
    rig.feed(block, payload, rig.now);
    EXPECT_EQ(rig.drop(DropReason::InvalidMeasurement), c.measured ? 0u : 1u)
        << c.frames << " frames, " << c.bytes << " bytes";
    EXPECT_EQ(rig.token.entry->loss_generation.load(), c.measured ? 0u : 1u);
  }
}

TEST(AnalysisOwnerTest, PublishesAtEveryHundredMillisecondsOfAudio) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    OwnerRig rig(rate, 1);
    for (std::uint64_t i = 0; i < 30; ++i) {
      rig.feed_block(i, rate, 1);
      rig.now += 10'000'000;
      auto published = rig.published();
      if ((i + 1) % 10 != 0) {
        if (i < 9) {
          EXPECT_FALSE(published) << i;
        }
        continue;
      }
      ASSERT_TRUE(published) << rate << " block " << i;
      EXPECT_EQ(published->observation->sequence, std::to_string((i + 1) / 10));
      EXPECT_EQ(published->observation->measurement.continuous_frames,
                std::to_string((i + 1) * (rate / 100)));
      EXPECT_EQ(published->entry, rig.token.entry);
      EXPECT_TRUE(published->software);
    }
  }
}

TEST(AnalysisOwnerTest, StaleInputsAfterALossAreInvalidated) {
  OwnerRig rig(48000, 2);
  rig.feed_block(0, 48000, 2);
  // A block admitted before a loss carries the old loss generation.
  BlockDescriptor block = analysis_rig::block_at(rig.id, 48000, 2, 1, rig.now);
  auto snapshot = follow_settings(rig.worker);
  AnalysisInput old;
  old.source_id = rig.id;
  old.payload = analysis_rig::sine_block(48000, 2, 480);
  old.block = block;
  old.admission_ns = rig.now;
  old.entry = rig.token.entry;
  old.settings_revision = snapshot->settings_revision;
  old.invalidation_generation = snapshot->invalidation_generation;
  old.loss_generation = 0;
  rig.token.entry->loss_generation.store(1);
  process_claimed_input(rig.worker, std::move(old), false, -60);
  EXPECT_EQ(rig.drop(DropReason::InvalidatedInput), 1u);
  EXPECT_EQ(rig.token.entry->loss_generation.load(), 1u) << "an invalidated block is no loss";
  // The next current block starts a fresh record under the new loss generation.
  const std::uint64_t epoch = rig.worker.sources.at(rig.id).record->analysis_epoch;
  rig.feed_block(2, 48000, 2);
  EXPECT_GT(rig.worker.sources.at(rig.id).record->analysis_epoch, epoch);
  EXPECT_EQ(rig.worker.sources.at(rig.id).loss_generation, 1u);
}

TEST(AnalysisOwnerTest, SettingsChangeStartsEverySourceAfresh) {
  OwnerRig rig(48000, 2);
  rig.feed_block(0, 48000, 2);
  const std::uint64_t epoch = rig.worker.sources.at(rig.id).record->analysis_epoch;
  apply_configured_sources(rig.service.context, {}, 2, {});
  follow_settings(rig.worker);
  EXPECT_TRUE(rig.worker.sources.empty());
  EXPECT_FALSE(rig.worker.have_last);
  // The source must be admitted again under the new generation.
  rig.token = analysis_rig::admit(rig.service.context, rig.id, 2, 48000);
  rig.feed_block(1, 48000, 2);
  ASSERT_EQ(rig.worker.sources.count(rig.id), 1u);
  EXPECT_GT(rig.worker.sources.at(rig.id).record->analysis_epoch, epoch);
}

TEST(AnalysisOwnerTest, EvidenceFollowsEveryTenthBlockOnceAReaderHoldsIt) {
  OwnerRig rig(48000, 2);
  auto reader = claim_reader(rig.service.context, rig.token, rig.token.entry,
                             *rig.token.entry_generation);
  ASSERT_TRUE(reader) << reader.error();
  auto evidence = find_evidence(rig.service.context, rig.id);
  for (std::uint64_t i = 0; i < 30; ++i) {
    rig.feed_block(i, 48000, 2);
    rig.now += 10'000'000;
    std::lock_guard lock(evidence->mutex);
    EXPECT_EQ(evidence->history.size(), (i + 1) / 10) << i;
  }
  auto batch = drain_evidence(rig.service.context, *reader, rig.now);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->entries.size(), 3u);
  EXPECT_EQ(batch->entries[1].ticket.span_start, 4800u);
  EXPECT_EQ(batch->entries[1].ticket.span_end, 9600u);
  EXPECT_EQ(batch->entries[2].sequence, 3u);
  EXPECT_TRUE(evidence_batch_applicable(rig.service.context, *reader, *batch, rig.now));
  // A lost block between drain and application makes the batch inapplicable.
  rig.token.entry->loss_generation.fetch_add(1);
  EXPECT_FALSE(evidence_batch_applicable(rig.service.context, *reader, *batch, rig.now));
}

TEST(AnalysisOwnerTest, SixtyFifthEntryRestartsTheHistory) {
  OwnerRig rig(48000, 1);
  auto reader = claim_reader(rig.service.context, rig.token, rig.token.entry,
                             *rig.token.entry_generation);
  ASSERT_TRUE(reader);
  auto evidence = find_evidence(rig.service.context, rig.id);
  std::uint64_t generation = 0;
  for (std::uint64_t i = 0; i < 650; ++i) {
    if (i == 639) {
      std::lock_guard lock(evidence->mutex);
      EXPECT_EQ(evidence->history.size(), 63u);
      generation = evidence->generation;
    }
    rig.feed_block(i, 48000, 1);
    rig.now += 10'000'000;
  }
  std::lock_guard lock(evidence->mutex);
  EXPECT_EQ(evidence->history.size(), 1u);
  EXPECT_EQ(evidence->reason, EvidenceReason::Capacity);
  EXPECT_EQ(evidence->generation, generation + 1);
}

}  // namespace owner_test
