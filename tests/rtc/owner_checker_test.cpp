// The owner checker: at most eight outputs per call, answers checked against the ordinals sent,
// a skipped ordinal failing the source's checker, settings changes and retirement answered, and
// a real worker's outputs served end to end.
#include "rtc/owner_checker.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/pcm_checker.hpp"

namespace rtc {
namespace {

using test_support::checker_packet;

struct ServeRig {
  CheckerLinkState link;
  SpscConsumer<CheckerDataRecord> data;  // the worker's ends
  SpscProducer<CheckerOutput> outputs;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(2 * 48 * 3, 0);

  void send_packets(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      CheckerPacket p = checker_packet(bytes, WireFormat::L24, 2, 48);
      p.record.packet_number = link.client.next_ordinal;
      auto sent = send_checker_packet(link.client, std::move(p));
      ASSERT_TRUE(sent);
      link.notes.push_back(CheckerNote{*sent, 100});
    }
  }
  void answer(CheckerOutput output) { ASSERT_TRUE(outputs.try_push(std::move(output))); }
};

ServeRig make_serve_rig() {
  auto data = SpscRing::with_capacity<CheckerDataRecord>(32).value();
  auto outputs = SpscRing::with_capacity<CheckerOutput>(32).value();
  ServeRig rig{CheckerLinkState{create_checker_client({1, 2, 3, 4}, std::move(data.producer),
                                                      std::move(outputs.consumer), 48'000)},
               std::move(data.consumer), std::move(outputs.producer)};
  rig.link.note_mark = 16;
  return rig;
}

TEST(RtcOwnerChecker, NineResultsServedEightThenOne) {
  ServeRig rig = make_serve_rig();
  rig.send_packets(9);
  for (std::uint64_t o = 1; o <= 9; ++o) rig.answer(OutPacketDone{o, 0, {}});
  OwnerCheckerResults results;
  ASSERT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Served);
  EXPECT_EQ(results.applied, 8u);
  EXPECT_EQ(rig.link.client.completed_ordinal, 8u);
  ASSERT_EQ(rig.link.notes.size(), 1u);
  EXPECT_EQ(rig.link.notes[0].ordinal, 9u);
  ASSERT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Served);
  EXPECT_EQ(results.applied, 9u);
  EXPECT_EQ(rig.link.client.completed_ordinal, 9u);
  EXPECT_TRUE(rig.link.notes.empty());
  EXPECT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Nothing);
  EXPECT_FALSE(results.failed);
}

TEST(RtcOwnerChecker, AnswersOutOfOrderFail) {
  struct Case {
    const char* name;
    void (*answers)(ServeRig&);
    std::uint64_t completed_after;
  };
  const std::vector<Case> cases = {
      {"a skipped sequence",
       [](ServeRig& r) {
         r.answer(OutPacketDone{1, 0, {}});
         r.answer(OutPacketDone{3, 0, {}});
       },
       1},
      {"the same ordinal twice",
       [](ServeRig& r) {
         r.answer(OutPacketDone{1, 0, {}});
         r.answer(OutPacketDone{1, 0, {}});
       },
       1},
      {"an ordinal never sent",
       [](ServeRig& r) {
         r.answer(OutPacketDone{4, 0, {}});
       },
       0},
      {"a measurement of another packet",
       [](ServeRig& r) {
         r.answer(OutMeasurement{ResultEntry{}, 2, 0});
       },
       0},
      {"a gap that is not in flight",
       [](ServeRig& r) {
         r.answer(OutGapApplied{1, 1, 1, 0, 48, {}});
       },
       0},
      {"a settings answer without a change in flight",
       [](ServeRig& r) {
         r.answer(OutAborted{{1, 2, 3, 4}, 1, 7});
       },
       0},
      {"the worker's failure",
       [](ServeRig& r) {
         r.answer(OutPacketDone{1, 0, {}});
         r.answer(OutFailed{2, kFailedCheck});
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRig rig = make_serve_rig();
    rig.send_packets(3);
    c.answers(rig);
    OwnerCheckerResults results;
    EXPECT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Failed);
    EXPECT_TRUE(results.failed);
    EXPECT_EQ(rig.link.client.completed_ordinal, c.completed_after);
    EXPECT_FALSE(rig.link.serving);  // put back
  }
}

TEST(RtcOwnerChecker, ReentrantCallAndClosedRing) {
  ServeRig rig = make_serve_rig();
  rig.send_packets(1);
  rig.answer(OutPacketDone{1, 0, {}});
  OwnerCheckerResults results;
  rig.link.serving = true;  // taken by an outer call
  EXPECT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Nothing);
  EXPECT_EQ(rig.link.client.completed_ordinal, 0u);
  rig.link.serving = false;
  // The worker's end goes away: the queued answer is still served, then the ring reads closed.
  rig.outputs = SpscProducer<CheckerOutput>{};
  EXPECT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Failed);
  EXPECT_EQ(rig.link.client.completed_ordinal, 1u);
}

TEST(RtcOwnerChecker, SettingsChangeAndRetirement) {
  ServeRig rig = make_serve_rig();
  rig.send_packets(2);
  rig.link.client.pending_control = CheckerRetire{9};
  rig.answer(OutPacketDone{1, 0, {}});
  OwnerCheckerResults results;
  // One packet is still unanswered: the retirement waits.
  ASSERT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Served);
  EXPECT_FALSE(rig.link.client.control_in_flight);
  rig.answer(OutPacketDone{2, 0, {}});
  ASSERT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Served);
  ASSERT_TRUE(rig.link.client.control_in_flight);
  EXPECT_EQ(rig.link.client.control_ordinal, 3u);
  rig.answer(OutRetired{std::make_unique<CheckerCompute>(), {1, 2, 3, 4}, 3, 9});
  ASSERT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Served);
  EXPECT_FALSE(rig.link.client.control_in_flight);
  EXPECT_EQ(rig.link.client.completed_ordinal, 3u);
  EXPECT_EQ(rig.link.client.last_data_ordinal, 3u);
  EXPECT_TRUE(results.retired);
  // Once the kernel is back, the worker's ring may end without failing the source.
  rig.outputs = SpscProducer<CheckerOutput>{};
  EXPECT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Nothing);
}

TEST(RtcOwnerChecker, AnalysisFailureThenResumed) {
  ServeRig rig = make_serve_rig();
  rig.send_packets(3);
  rig.answer(OutAnalysisFailed{1, 7});
  OwnerCheckerResults results;
  ASSERT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Served);
  EXPECT_TRUE(rig.link.client.refused);
  EXPECT_EQ(rig.link.client.refused_ordinal, 1u);
  // Packets 2 and 3 are discarded by the worker; its resumption answers them.
  rig.answer(OutResumed{1, 3, {}});
  ASSERT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Served);
  EXPECT_FALSE(rig.link.client.refused);
  EXPECT_EQ(rig.link.client.completed_ordinal, 3u);
  EXPECT_TRUE(rig.link.notes.empty());
}

TEST(RtcOwnerChecker, RealWorkerServedEndToEnd) {
  test_support::CheckerRig worker = test_support::make_checker_rig({1, 2, 3, 4});
  CheckerLinkState link{create_checker_client({1, 2, 3, 4}, std::move(worker.data),
                                              std::move(worker.outputs), 48'000)};
  link.note_mark = 16;
  worker.analysis->results.resize(100);
  worker.analysis->results[99].push_back(test_support::measurement_result(5));
  const std::vector<std::uint8_t> silence(2 * 48 * 3, 0);
  OwnerCheckerResults results;
  std::uint64_t sent = 0;
  // 100 packets of 48 frames fill the first block at the last one.
  while (link.client.completed_ordinal < 100) {
    if (sent < 100 && link.notes.size() < 8) {
      CheckerPacket p = checker_packet(silence, WireFormat::L24, 2, 48);
      p.record.packet_number = sent + 1;
      auto pushed = send_checker_packet(link.client, std::move(p));
      ASSERT_TRUE(pushed);
      link.notes.push_back(CheckerNote{*pushed, 1});
      ++sent;
    }
    (void)worker.settle();
    ASSERT_NE(serve_checker_results(link, results), ServeAnswer::Failed);
  }
  EXPECT_EQ(results.lanes, 1u);
  ASSERT_TRUE(results.last_lane);
  EXPECT_EQ(results.last_lane->frames, 4800);
  EXPECT_EQ(results.measurements, 1u);
  EXPECT_EQ(results.applied, 100u + 1 + 1);
}

}  // namespace
}  // namespace rtc
