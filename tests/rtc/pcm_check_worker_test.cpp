// The checker worker's sequences: ordinals and identities, a packet's outputs in order, the
// failures that end a worker, settings changes, retirement, recovery after an analysis failure,
// a full output ring and the stamp verdicts.
#include "rtc/pcm_check_worker.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support/pcm_checker.hpp"

namespace rtc {
namespace {

using test_support::checker_packet;
using test_support::CheckerRig;
using test_support::l24_bytes;
using test_support::make_checker_rig;
using test_support::measurement_result;

std::vector<std::size_t> worker_kinds(const std::vector<CheckerOutput>& outputs) {
  std::vector<std::size_t> kinds;
  for (const auto& o : outputs) kinds.push_back(output_kind(o));
  return kinds;
}

const std::vector<std::uint8_t>& worker_silence() {
  static const std::vector<std::uint8_t> bytes(48 * 2 * 3, 0);
  return bytes;
}

CheckerPacket silent_packet(test_support::LeaseWatch* leases = nullptr) {
  return checker_packet(worker_silence(), WireFormat::L24, 2, 48, leases);
}

TEST(RtcPcmCheckWorker, PacketOutputsLanesMeasurementsThenDone) {
  CheckerRig rig = make_checker_rig();
  // 100 packets of 48 frames complete the first block at the last one.
  test_support::LeaseWatch leases;
  rig.analysis->results.resize(100);
  rig.analysis->results[99].push_back(measurement_result(5));
  rig.analysis->results[99].push_back(measurement_result(6));
  std::vector<CheckerOutput> outputs;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(rig.push(silent_packet(&leases)));
    EXPECT_EQ(rig.settle(), StepResult::Idle);
    for (auto& o : rig.drain()) outputs.push_back(std::move(o));
  }
  EXPECT_EQ(leases.released(), 100);
  ASSERT_EQ(outputs.size(), 100u + 1 + 2);
  // The last packet: its lane (partial: the first block of the worker), two measurements, done.
  const std::vector<std::size_t> tail = worker_kinds(std::vector<CheckerOutput>(
      std::make_move_iterator(outputs.end() - 4), std::make_move_iterator(outputs.end())));
  EXPECT_EQ(tail, (std::vector<std::size_t>{0, 4, 4, 5}));
  const auto& lane = std::get<OutPartialBlock>(outputs[outputs.size() - 4]).lane;
  EXPECT_EQ(lane.block_sequence, 1u);
  EXPECT_EQ(lane.frames, 4800);
  const auto& second = std::get<OutMeasurement>(outputs[outputs.size() - 2]);
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(second.entry.value, 6u);
  EXPECT_EQ(second.ordinal, 100u);
  const auto& done = std::get<OutPacketDone>(outputs.back());
  EXPECT_EQ(done.ordinal, 100u);
  EXPECT_EQ(done.measurements, 2u);
  EXPECT_TRUE(done.flags.alarm_authority);
}

TEST(RtcPcmCheckWorker, RefusalsEndTheWorkerAfterOneOutput) {
  struct Case {
    const char* name;
    CheckerIdentity identity;
    std::uint64_t ordinal;
    std::uint8_t code;
  };
  const CheckerIdentity mine{7, 11, 13, 1};
  const std::vector<Case> cases{
      {"ordinal 2 first", mine, 2, kRefusedOrder},
      {"another identity", {7, 11, 14, 1}, 1, kRefusedIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerRig rig = make_checker_rig(mine);
    test_support::LeaseWatch leases;
    ASSERT_TRUE(rig.push_as(silent_packet(&leases), c.identity, c.ordinal));
    EXPECT_EQ(rig.settle(), StepResult::Fatal);
    auto outputs = rig.drain();
    ASSERT_EQ(outputs.size(), 1u);
    const auto& refused = std::get<OutRefused>(outputs[0]);
    EXPECT_EQ(refused.code, c.code);
    EXPECT_EQ(refused.ordinal, c.ordinal);
    EXPECT_EQ(leases.released(), 0);  // the packet went back to the owner with the refusal
    EXPECT_EQ(step_worker(*rig.worker, nullptr), StepResult::Fatal);
    EXPECT_TRUE(rig.drain().empty());
  }
}

TEST(RtcPcmCheckWorker, FailuresOfPacketsAndGaps) {
  struct Case {
    const char* name;
    CheckerDataBody body;
  };
  static const std::vector<std::uint8_t> nine_blocks(9 * 4800 * 2 * 3, 0);
  std::vector<Case> cases;
  cases.push_back(
      {"ninth block in one packet", checker_packet(nine_blocks, WireFormat::L24, 2, 9 * 4800)});
  cases.push_back({"gap elapsed equal to the block length", CheckerGap{4, 4800, 1, 2, 0, 0}});
  cases.push_back({"gap with first after last", CheckerGap{4, 0, 3, 2, 0, 0}});
  cases.push_back(
      {"wrong channel count", checker_packet(worker_silence(), WireFormat::L24, 1, 96)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerRig rig = make_checker_rig();
    ASSERT_TRUE(rig.push(std::move(c.body)));
    EXPECT_EQ(rig.settle(), StepResult::Fatal);
    auto outputs = rig.drain();
    ASSERT_EQ(outputs.size(), 1u);
    const auto& failed = std::get<OutFailed>(outputs[0]);
    EXPECT_EQ(failed.code, kFailedCheck);
    EXPECT_EQ(failed.ordinal, 1u);
  }
}

TEST(RtcPcmCheckWorker, GapRestartsTheBlockAndTheKernel) {
  CheckerRig rig = make_checker_rig();
  ASSERT_TRUE(rig.push(CheckerGap{40, 1000, 3, 9, 100, 200}));
  EXPECT_EQ(rig.settle(), StepResult::Idle);
  auto outputs = rig.drain();
  ASSERT_EQ(outputs.size(), 1u);
  const auto& gap = std::get<OutGapApplied>(outputs[0]);
  EXPECT_EQ(gap.first_packet, 3u);
  EXPECT_EQ(gap.last_packet, 9u);
  EXPECT_EQ(gap.flags.epoch, 1u);
  EXPECT_EQ(rig.analysis->restarts, 1);
  EXPECT_EQ(rig.worker->accumulator.block.block_sequence, 40u);
  EXPECT_EQ(rig.worker->accumulator.block.frames, 1000);
}

TEST(RtcPcmCheckWorker, SettingsChangesAndTheirRefusals) {
  const CheckerIdentity id{7, 11, 13, 1};
  // prepare, commit with release, release, then prepare again.
  {
    CheckerRig rig = make_checker_rig(id);
    ASSERT_TRUE(rig.push(CheckerPrepare{{5}, 77}));
    ASSERT_TRUE(rig.push(CheckerCommit{{5}, 77, id, 1, 2, true, 900}));
    rig.worker_identity[3] = 2;  // the owner follows the committed generation
    ASSERT_TRUE(rig.push(CheckerRelease{900, 77}));
    ASSERT_TRUE(rig.push(CheckerPrepare{{6}, 78}));
    ASSERT_TRUE(rig.push(CheckerAbort{78}));
    EXPECT_EQ(rig.settle(), StepResult::Idle);
    auto outputs = rig.drain();
    EXPECT_EQ(worker_kinds(outputs), (std::vector<std::size_t>{7, 8, 10, 7, 9}));
    EXPECT_EQ(rig.worker->identity[3], 2u);
    EXPECT_FALSE(std::get<OutReleased>(outputs[2]).flags.retained);
    EXPECT_EQ(rig.worker->state, WorkerState::Normal);
  }
  struct Case {
    const char* name;
    CheckerDataBody second;
    std::size_t kind;  // of the final output
    std::uint8_t code;
  };
  std::vector<Case> cases;
  cases.push_back({"commit raising another word", CheckerCommit{{5}, 77, {8, 11, 13, 1}, 1, 2}, 12,
                   kRefusedState});
  cases.push_back(
      {"commit lowering the generation", CheckerCommit{{5}, 77, id, 1, 0}, 12, kRefusedState});
  cases.push_back(
      {"commit with another token", CheckerCommit{{5}, 76, id, 1, 2}, 12, kRefusedState});
  cases.push_back({"abort with another token", CheckerAbort{76}, 12, kRefusedState});
  cases.push_back({"packet while prepared", silent_packet(), 12, kRefusedState});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerRig rig = make_checker_rig(id);
    ASSERT_TRUE(rig.push(CheckerPrepare{{5}, 77}));
    ASSERT_TRUE(rig.push(std::move(c.second)));
    EXPECT_EQ(rig.settle(), StepResult::Fatal);
    auto outputs = rig.drain();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(output_kind(outputs[1]), c.kind);
    EXPECT_EQ(std::get<OutRefused>(outputs[1]).code, c.code);
  }
  // Settings the analysis cannot apply.
  {
    CheckerRig rig = make_checker_rig(id);
    rig.analysis->applies = false;
    ASSERT_TRUE(rig.push(CheckerPrepare{{5}, 77}));
    ASSERT_TRUE(rig.push(CheckerCommit{{5}, 77, id, 1, 2}));
    EXPECT_EQ(rig.settle(), StepResult::Fatal);
    auto outputs = rig.drain();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(std::get<OutRefused>(outputs[1]).code, kRefusedSettings);
  }
  // A prepare while measurements are unpublished.
  {
    CheckerRig rig = make_checker_rig(id);
    bool overflow = false, invalid = false;
    ASSERT_EQ(record_result(rig.worker->kernel->results, rig.worker->kernel->latest, overflow,
                            invalid, measurement_result(1)),
              RecordResult::Accepted);
    ASSERT_TRUE(rig.push(CheckerPrepare{{5}, 77}));
    EXPECT_EQ(rig.settle(), StepResult::Fatal);
    auto outputs = rig.drain();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(std::get<OutRefused>(outputs[0]).code, kRefusedState);
  }
  // A release of settings the kernel does not retain.
  {
    CheckerRig rig = make_checker_rig(id);
    ASSERT_TRUE(rig.push(CheckerPrepare{{5}, 77}));
    ASSERT_TRUE(rig.push(CheckerCommit{{5}, 77, id, 1, 2, true, 900}));
    rig.worker_identity[3] = 2;
    ASSERT_TRUE(rig.push(CheckerRelease{901, 77}));
    EXPECT_EQ(rig.settle(), StepResult::Fatal);
    auto outputs = rig.drain();
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(std::get<OutFailed>(outputs[2]).code, kFailedRelease);
  }
}

TEST(RtcPcmCheckWorker, RetirementHandsTheKernelBack) {
  {
    CheckerRig rig = make_checker_rig();
    ASSERT_TRUE(rig.push(CheckerRetire{0}));
    EXPECT_EQ(rig.settle(), StepResult::Fatal);
    auto outputs = rig.drain();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(std::get<OutRefused>(outputs[0]).code, kRefusedState);
  }
  CheckerRig rig = make_checker_rig({7, 11, 13, 1}, 48'000, 2, /*output_capacity=*/2);
  rig.analysis->results.push_back({measurement_result(1), measurement_result(2)});
  ASSERT_TRUE(rig.push(silent_packet()));
  ASSERT_TRUE(rig.push(CheckerRetire{42}));
  // Two measurements fill the output ring; packet done and the retirement wait in turn.
  EXPECT_EQ(rig.settle(), StepResult::Blocked);
  EXPECT_FALSE(worker_detachable(*rig.worker));
  EXPECT_EQ(worker_kinds(rig.drain()), (std::vector<std::size_t>{4, 4}));
  EXPECT_EQ(rig.settle(), StepResult::Retired);
  auto second = rig.drain();
  EXPECT_EQ(worker_kinds(second), (std::vector<std::size_t>{5, 11}));
  auto& retired = std::get<OutRetired>(second[1]);
  EXPECT_TRUE(retired.kernel);
  EXPECT_EQ(retired.token, 42u);
  EXPECT_TRUE(worker_detachable(*rig.worker));
}

TEST(RtcPcmCheckWorker, FullOutputRingBlocksWithoutLosingTheOutput) {
  CheckerRig rig = make_checker_rig({7, 11, 13, 1}, 48'000, 2, /*output_capacity=*/2);
  rig.analysis->results.push_back(
      {measurement_result(1), measurement_result(2), measurement_result(3)});
  ASSERT_TRUE(rig.push(silent_packet()));
  EXPECT_EQ(rig.settle(), StepResult::Blocked);
  EXPECT_TRUE(rig.worker->output_slot.has_value());
  std::vector<std::uint64_t> values;
  for (int round = 0; round < 4; ++round) {
    for (auto& o : rig.drain())
      if (auto* m = std::get_if<OutMeasurement>(&o)) values.push_back(m->entry.value);
    (void)step_worker(*rig.worker, nullptr);
  }
  EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(RtcPcmCheckWorker, RecoveryDiscardsThroughTheResumeOrdinal) {
  const CheckerIdentity id{7, 11, 13, 1};
  CheckerRig rig = make_checker_rig(id);
  rig.analysis->failures.push_back(std::uint8_t{2});
  ASSERT_TRUE(rig.push(silent_packet()));  // 1 fails its analysis
  ASSERT_TRUE(rig.push(silent_packet()));  // 2 and 3 were sent before the owner knew
  ASSERT_TRUE(rig.push(silent_packet()));
  EXPECT_EQ(rig.settle(), StepResult::Idle);
  auto outputs = rig.drain();
  // No packet done for the failed packet: its analysis failure, then nothing for 2 and 3.
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(std::get<OutAnalysisFailed>(outputs[0]).ordinal, 1u);
  EXPECT_EQ(std::get<OutAnalysisFailed>(outputs[0]).failure, 2u);
  EXPECT_EQ(rig.worker->state, WorkerState::Recovering);
  EXPECT_EQ(rig.worker->next_ordinal, 4u);
  ASSERT_TRUE(rig.control.try_push(CheckerRecovery{id, 1, 3, 20, 100, true}).has_value());
  EXPECT_EQ(rig.settle(), StepResult::Idle);
  auto resumed = rig.drain();
  ASSERT_EQ(resumed.size(), 1u);
  const auto& r = std::get<OutResumed>(resumed[0]);
  EXPECT_EQ(r.failed_ordinal, 1u);
  EXPECT_EQ(r.resume_ordinal, 3u);
  EXPECT_EQ(r.flags.epoch, 1u);
  EXPECT_EQ(rig.worker->accumulator.block.block_sequence, 20u);
  EXPECT_EQ(rig.worker->state, WorkerState::Normal);
  ASSERT_TRUE(rig.push(silent_packet()));
  EXPECT_EQ(rig.settle(), StepResult::Idle);
  EXPECT_EQ(worker_kinds(rig.drain()), (std::vector<std::size_t>{5}));
}

TEST(RtcPcmCheckWorker, RecoveryRefusesSettingsAndForeignRecords) {
  const CheckerIdentity id{7, 11, 13, 1};
  CheckerRig rig = make_checker_rig(id);
  rig.analysis->failures.push_back(std::uint8_t{2});
  ASSERT_TRUE(rig.push(silent_packet()));
  ASSERT_TRUE(rig.push(CheckerPrepare{{1}, 3}));
  EXPECT_EQ(rig.settle(), StepResult::Fatal);
  auto outputs = rig.drain();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(output_kind(outputs[0]), 2u);
  EXPECT_EQ(std::get<OutRefused>(outputs[1]).code, kRefusedOrder);
}

// A clock source that answers fixed readings.
class FixedClocks final : public common::ClockSource {
 public:
  std::uint64_t uptime = 5'000;
  std::uint64_t monotonic = 9'000;
  bool fail = false;
  int read(common::ClockId clock, timespec* out) override {
    if (fail) return -1;
    const std::uint64_t ns = clock == common::ClockId::Uptime ? uptime : monotonic;
    out->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    out->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return 0;
  }
};

TEST(RtcPcmCheckWorker, StampVerdicts) {
  struct Case {
    const char* name;
    std::optional<std::string> measured_at;  // none: no measurement yet
    CheckerStamp stamp;
    bool clock_fails;
    std::optional<std::uint8_t> verdict;  // none: the stamp is held
  };
  const CheckerIdentity id{7, 11, 13, 1};
  const std::vector<Case> cases{
      {"no minimum, no measurement", std::nullopt, {id, 0, 10'000, 0}, false, kVerdictSuccess},
      {"identity differs", "10", {{1, 11, 13, 1}, 0, 10'000, 0}, false, kVerdictIdentity},
      {"clock unreadable", "10", {id, 0, 10'000, 0}, true, kVerdictClock},
      {"deadline reached", "10", {id, 0, 9'000, 0}, false, kVerdictDeadline},
      {"measured with a sign", "+4000", {id, 0, 10'000, 3'000}, false, kVerdictSuccess},
      {"lone sign", "+", {id, 0, 10'000, 3'000}, false, kVerdictMalformed},
      {"beyond 64 bits", "18446744073709551616", {id, 0, 10'000, 1}, false, kVerdictMalformed},
      {"measured in the future", "5001", {id, 0, 10'000, 1}, false, kVerdictFuture},
      {"measured before the minimum", "2000", {id, 0, 10'000, 3'000}, false, std::nullopt},
      {"no measurement yet", std::nullopt, {id, 0, 10'000, 3'000}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerRig rig = make_checker_rig(id);
    FixedClocks clocks;
    clocks.fail = c.clock_fails;
    rig.worker->clock = &clocks;
    if (c.measured_at) {
      bool overflow = false, invalid = false;
      auto& kernel = *rig.worker->kernel;
      ASSERT_EQ(record_result(kernel.results, kernel.latest, overflow, invalid,
                              measurement_result(3, *c.measured_at)),
                RecordResult::Accepted);
      (void)take_result(kernel.results);
    }
    activate_stamps(*rig.worker);
    ASSERT_TRUE(rig.stamps.try_push(c.stamp).has_value());
    (void)rig.settle();
    auto observed = rig.observations.try_pop();
    if (!c.verdict) {
      EXPECT_EQ(observed.kind, SpscPopKind::Empty);
      EXPECT_EQ(rig.worker->stamp_state, StampState::Holding);
      continue;
    }
    ASSERT_EQ(observed.kind, SpscPopKind::Item);
    EXPECT_EQ(observed.item->verdict, *c.verdict);
    EXPECT_EQ(observed.item->measurement != nullptr,
              *c.verdict == kVerdictSuccess && c.measured_at.has_value());
  }
}

TEST(RtcPcmCheckWorker, CreationRefusals) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint64_t data;
    std::uint64_t output;
    std::string_view error;
  };
  const std::vector<Case> cases{
      {32'000, 2, 4, 2, kUnsupportedCheckerSource},  {48'000, 0, 4, 2, kUnsupportedCheckerSource},
      {48'000, 65, 4, 2, kUnsupportedCheckerSource}, {48'000, 2, 3, 2, kCheckerLaneTooSmall},
      {96'000, 2, 4, 1, kCheckerLaneTooSmall},
  };
  for (const Case& c : cases) {
    auto data = SpscRing::with_capacity<CheckerDataRecord>(4).value();
    auto outputs = SpscRing::with_capacity<CheckerOutput>(2).value();
    auto control = SpscRing::with_capacity<CheckerRecovery>(1).value();
    auto stamps = SpscRing::with_capacity<CheckerStamp>(1).value();
    auto observations = SpscRing::with_capacity<CheckerObservation>(1).value();
    auto worker = create_checker_worker(
        {1, 2, 3, 4}, c.rate, c.channels, c.data, c.output,
        CheckerWorkerRings{std::move(data.consumer), std::move(outputs.producer),
                           std::move(control.consumer), std::move(stamps.consumer),
                           std::move(observations.producer)},
        std::make_unique<CheckerCompute>());
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error(), c.error);
  }
}

}  // namespace
}  // namespace rtc
