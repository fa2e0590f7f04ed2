// The kernel path of the owner packet staging: freshness with and without a checker link, the
// 64 staging entries and the queue of 16 the drain fills.
#include "rtc/emitted_updates.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "rtc/authority.hpp"
#include "rtc/checker_link.hpp"
#include "rtc/owner_checker.hpp"
#include "rtc/owner_staging.hpp"
#include "support/pcm_checker.hpp"

namespace emitted_updates_test {

using namespace rtc;

constexpr const char* kKernelKey = "0123456789abcdef0123456789abcdef";

class KernelPathClock final : public common::ClockSource {
 public:
  int read(common::ClockId id, timespec* out) override {
    const std::uint64_t ns = id == common::ClockId::Uptime ? kUptime : kUptime + 5'000;
    out->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    out->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return 0;
  }
  static constexpr std::uint64_t kUptime = 10'000'000'000;
};

struct KernelOwnerRig {
  KernelPathClock clock;
  CallbackOwner owner;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(2 * 48 * 3, 0x11);

  explicit KernelOwnerRig(bool with_link) {
    auto authority = std::make_shared<AuthorityRecord>();
    authority->source_id = "src-1";
    authority->instance_key = kKernelKey;
    authority->epoch_a = std::make_shared<std::atomic<std::uint64_t>>(7);
    authority->epoch_b = std::make_shared<std::atomic<std::uint64_t>>(9);
    authority->state = std::make_shared<std::atomic<std::uint8_t>>(0);
    authority->generation = 3;
    authority->expected_epoch_a = 7;
    authority->expected_epoch_b = 9;
    rewrite_authority_window(*authority, {1000, 2000, ~0ull - 1, ~0ull - 1, 1});
    owner.source.source_id = "src-1";
    owner.source.channels = 2;
    owner.source.sample_rate = 48000;
    owner.source.format = config::PcmFormat::L24;
    owner.source_id = "src-1";
    owner.instance_token = kKernelKey;
    owner.generation = 3;
    owner.authority = authority;
    owner.clock = &clock;
    owner.kernel = make_owner_kernel_slot(owner, 1);
    if (with_link) {
      auto data = SpscRing::with_capacity<CheckerDataRecord>(8).value();
      auto outputs = SpscRing::with_capacity<CheckerOutput>(16).value();
      owner.checker_link = std::make_shared<CheckerLinkState>(CheckerLinkState{
          create_checker_client({1, 2, 3, 4}, std::move(data.producer),
                                std::move(outputs.consumer), 48'000)});
      owner.checker_link->note_mark = 4;
      consumers_data = std::make_unique<SpscConsumer<CheckerDataRecord>>(std::move(data.consumer));
      consumers_out = std::make_unique<SpscProducer<CheckerOutput>>(std::move(outputs.producer));
    }
  }
  int stage(std::uint64_t number, std::uint64_t age) {
    return stage_at(number, KernelPathClock::kUptime - age);
  }
  int stage_at(std::uint64_t number, std::uint64_t ingress) {
    CheckerPacket p = test_support::checker_packet(bytes, WireFormat::L24, 2, 48);
    p.record.packet_number = number;
    p.record.frames_before = (number - 1) * 48;
    p.record.engine_word = 1;
    p.record.ingress_time = ingress;
    return stage_owner_packet(owner, std::move(p.lease), p.record);
  }
  std::uint64_t analysed() const {
    return owner.kernel->live.kernel->record->source.analysed_frames;
  }
  std::unique_ptr<SpscConsumer<CheckerDataRecord>> consumers_data;
  std::unique_ptr<SpscProducer<CheckerOutput>> consumers_out;
};

TEST(OwnerKernelPath, FreshnessIsAt100msWithAndWithoutLink) {
  for (bool with_link : {false, true}) {
    SCOPED_TRACE(with_link ? "with a checker link" : "without a checker link");
    KernelOwnerRig rig(with_link);
    ASSERT_EQ(rig.stage(1, 100'000'000), kCallbackAccepted);
    EXPECT_EQ(rig.analysed(), 48u);
    EXPECT_EQ(rig.owner.counters.kernel_entries, 1u);
    EXPECT_EQ(rig.owner.counters.kernel_runs_published, 1u);
    EXPECT_FALSE(rig.owner.interrupted);
    ASSERT_EQ(rig.stage(2, 100'000'001), kCallbackAccepted);
    EXPECT_EQ(rig.analysed(), 48u);
    EXPECT_EQ(rig.owner.counters.kernel_interruptions, 1u);
    EXPECT_TRUE(rig.owner.interrupted);
    EXPECT_FALSE(rig.owner.fault);
  }
}

TEST(OwnerKernelPath, SuspendedKernelCountsASkip) {
  KernelOwnerRig rig(false);
  rig.owner.kernel->live.kernel->suspended = true;
  ASSERT_EQ(rig.stage(1, 0), kCallbackAccepted);
  EXPECT_EQ(rig.owner.counters.kernel_skips, 1u);
  EXPECT_EQ(rig.owner.counters.kernel_entries, 0u);
  EXPECT_EQ(rig.analysed(), 0u);
}

audio_monitor::ObservationOutput staged_observation(std::uint64_t observed) {
  auto o = std::make_shared<audio_monitor::QualityObservation>();
  o->measurement.sample_rate = 48000;
  o->engine_run = kKernelKey;
  o->observed_ns = std::to_string(observed);
  o->settings_revision = "1";
  o->sequence = "1";
  o->channels = 2;
  o->format = 1;
  return {o, std::make_shared<audio_monitor::ObservationHistory>(), 4800};
}

TEST(OwnerKernelPath, StagingHoldsSixtyFourAndTheQueueSixteen) {
  EmittedStaging staging;
  for (int i = 0; i < 64; ++i)
    ASSERT_FALSE(stage_emitted_update(staging.count, staging, audio_monitor::GapMarker{}));
  EXPECT_TRUE(stage_emitted_update(staging.count, staging, audio_monitor::GapMarker{}));
  EXPECT_EQ(staging.count, 64u);

  // No live entry: applied observations wait in the queue; the 17th is not appended, the drain
  // stops, and the whole staging is emptied.
  KernelOwnerRig rig(false);
  OwnerKernelSlot& slot = *rig.owner.kernel;
  slot.live.publication = audio_monitor::PublicationIdentity{7, 9};
  for (int i = 0; i < 20; ++i)
    ASSERT_FALSE(stage_emitted_update(slot.staging.count, slot.staging,
                                      staged_observation(KernelPathClock::kUptime - 1000)));
  EXPECT_TRUE(drain_emitted_updates(slot.staging.count, rig.owner));
  EXPECT_EQ(rig.owner.counters.updates_accepted, 17u);
  EXPECT_EQ(rig.owner.counters.updates_overflowed, 1u);
  EXPECT_EQ(rig.owner.counters.updates_dropped, 1u);
  EXPECT_TRUE(slot.live.queue.empty());
  EXPECT_EQ(slot.live.dropped_count, 17u);
  EXPECT_EQ(slot.live.kernel->analysis_epoch, 2u);
  EXPECT_TRUE(rig.owner.interrupted);
  for (const auto& entry : slot.staging.entries) EXPECT_FALSE(entry.has_value());
}

TEST(OwnerKernelPath, GapMarkerEmptiesTheQueue) {
  KernelOwnerRig rig(false);
  OwnerKernelSlot& slot = *rig.owner.kernel;
  slot.live.publication = audio_monitor::PublicationIdentity{7, 9};
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(stage_emitted_update(slot.staging.count, slot.staging,
                                      staged_observation(KernelPathClock::kUptime - 1000)));
  ASSERT_FALSE(stage_emitted_update(slot.staging.count, slot.staging,
                                    audio_monitor::GapMarker{100, 1}));
  EXPECT_TRUE(drain_emitted_updates(slot.staging.count, rig.owner));
  EXPECT_TRUE(slot.live.queue.empty());
  EXPECT_EQ(rig.owner.counters.gaps, 1u);
  EXPECT_EQ(rig.owner.counters.updates_dropped, 3u);
  EXPECT_TRUE(slot.live.stale_marked);
  EXPECT_TRUE(rig.owner.interrupted);
}

TEST(OwnerKernelPath, BoundaryDiagnosticReasons) {
  struct Case {
    const char* name;
    std::uint64_t ingress;
    bool close_window;
    std::uint8_t reason;
  };
  const std::vector<Case> cases{
      {"outside the window", KernelPathClock::kUptime, true, kBoundaryOutsideWindow},
      {"no ingress time", 0, false, kBoundaryNoIngress},
      {"ingress after now", KernelPathClock::kUptime + 1, false, kBoundaryIngressAhead},
      {"older than 100 ms", KernelPathClock::kUptime - 100'000'001, false, kBoundaryTooOld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelOwnerRig rig(true);
    rig.owner.boundary.state = OwnerBoundaryDiagnostic::State::WaitingFirstPacket;
    ASSERT_EQ(rig.stage(1, 0), kCallbackAccepted);
    EXPECT_EQ(rig.owner.boundary.state, OwnerBoundaryDiagnostic::State::Armed);
    EXPECT_EQ(rig.owner.boundary.first_packet, 1u);
    EXPECT_FALSE(rig.owner.boundary.boundary);
    if (c.close_window) std::const_pointer_cast<AuthorityRecord>(rig.owner.authority)->closed = 1;
    ASSERT_EQ(rig.stage_at(2, c.ingress), kCallbackAccepted);
    ASSERT_TRUE(rig.owner.boundary.boundary);
    EXPECT_EQ(rig.owner.boundary.boundary->reason, c.reason);
    EXPECT_TRUE(rig.owner.boundary.released);
    // Filled once: the stream's end leaves it as it is.
    EXPECT_TRUE(finish_source_stream(rig.owner));
    EXPECT_EQ(rig.owner.boundary.boundary->reason, c.reason);
  }
  KernelOwnerRig rig(true);
  rig.owner.boundary.state = OwnerBoundaryDiagnostic::State::Armed;
  EXPECT_TRUE(finish_source_stream(rig.owner));
  ASSERT_TRUE(rig.owner.boundary.boundary);
  EXPECT_EQ(rig.owner.boundary.boundary->reason, kBoundaryStreamEnd);
}

TEST(OwnerKernelPath, InterruptionPublishesTheStaleFinding) {
  KernelOwnerRig rig(false);
  OwnerKernelSlot& slot = *rig.owner.kernel;
  std::vector<model::Event> published;
  slot.forward_transitions = [&](std::span<const notifications::AlarmEvent> rows) {
    published.insert(published.end(), rows.begin(), rows.end());
    return true;
  };
  model::AlarmDetector pending;
  pending.alarm_id = "silence";
  pending.state = model::DetectorState::PendingRaise;
  slot.live.live_table.entries["src-1"].whole.detectors.push_back(pending);
  ASSERT_TRUE(slot.live.queue.push_back({std::nullopt, staged_observation(1)}));

  // A packet older than 100 ms interrupts the analysis.
  ASSERT_EQ(rig.stage(1, 100'000'001), kCallbackAccepted);
  EXPECT_TRUE(slot.live.queue.empty());
  EXPECT_EQ(rig.owner.counters.updates_dropped, 1u);
  EXPECT_EQ(rig.owner.interruption_sequence, 1u);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].source_id, "src-1");
  EXPECT_EQ(published[0].message, audio_monitor::kLiveStale);
  EXPECT_EQ(slot.transitions_forwarded, 1u);
  // Nothing left to report: the next interruption publishes nothing and advances nothing.
  ASSERT_EQ(rig.stage(2, 100'000'001), kCallbackAccepted);
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(rig.owner.interruption_sequence, 1u);

  // A batch naming another source is dropped whole; rows nobody takes are refused.
  std::vector<model::Event> rows(2);
  rows[0].source_id = "src-1";
  rows[1].source_id = "other";
  EXPECT_FALSE(publish_source_rows(rig.owner, rows));
  EXPECT_EQ(published.size(), 1u);
  EXPECT_TRUE(publish_source_rows(rig.owner, {}));
  rows.pop_back();
  EXPECT_TRUE(publish_source_rows(rig.owner, rows));
  EXPECT_EQ(published.size(), 2u);
  slot.forward_transitions = nullptr;
  EXPECT_FALSE(publish_source_rows(rig.owner, rows));

  // Without a status model the stale finding cannot be published: the packet is refused.
  slot.live.live_table.entries["src-1"].whole.detectors[0].state =
      model::DetectorState::PendingRaise;
  EXPECT_EQ(rig.stage(3, 100'000'001), kCallbackRefused);
}

}  // namespace emitted_updates_test
