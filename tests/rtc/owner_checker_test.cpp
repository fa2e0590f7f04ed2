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
  SpscConsumer<CheckerRecovery> control;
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

ServeRig make_serve_rig(std::uint64_t control_capacity = 2) {
  auto data = SpscRing::with_capacity<CheckerDataRecord>(32).value();
  auto outputs = SpscRing::with_capacity<CheckerOutput>(32).value();
  auto control = SpscRing::with_capacity<CheckerRecovery>(control_capacity).value();
  ServeRig rig{CheckerLinkState{create_checker_client({1, 2, 3, 4}, std::move(data.producer),
                                                      std::move(outputs.consumer), 48'000)},
               std::move(data.consumer), std::move(outputs.producer), std::move(control.consumer)};
  rig.link.note_mark = 16;
  rig.link.control = std::move(control.producer);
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
  // The worker is told to resume past every packet sent, where they end, with a fresh kernel.
  EXPECT_TRUE(rig.link.client.recovering);
  auto recovery = rig.control.try_pop();
  ASSERT_EQ(recovery.kind, SpscPopKind::Item);
  EXPECT_EQ(recovery.item->identity, (CheckerIdentity{1, 2, 3, 4}));
  EXPECT_EQ(recovery.item->failed_ordinal, 1u);
  EXPECT_EQ(recovery.item->resume_ordinal, 3u);
  EXPECT_EQ(recovery.item->block_sequence, 1u);
  EXPECT_EQ(recovery.item->elapsed, 3 * 48);
  EXPECT_TRUE(recovery.item->kernel_reset);
  EXPECT_FALSE(recovery.item->end_marker);
  // Sent once only.
  ASSERT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Nothing);
  EXPECT_EQ(rig.control.try_pop().kind, SpscPopKind::Empty);
  // Packets 2 and 3 are discarded by the worker; its resumption answers them.
  rig.answer(OutResumed{1, 3, {}});
  ASSERT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Served);
  EXPECT_FALSE(rig.link.client.refused);
  EXPECT_EQ(rig.link.client.completed_ordinal, 3u);
  EXPECT_TRUE(rig.link.notes.empty());
}

TEST(RtcOwnerChecker, RecoveryRecordWaitsForRoomAndFailsOnAClosedRing) {
  // A resumption the owner never asked for fails the source.
  {
    ServeRig rig = make_serve_rig();
    rig.send_packets(1);
    rig.link.client.refused = true;
    rig.link.client.refused_ordinal = 1;
    rig.link.control = SpscProducer<CheckerRecovery>{};
    rig.answer(OutResumed{1, 1, {}});
    OwnerCheckerResults results;
    EXPECT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Failed);
  }
  // A full control ring keeps the record for the next call.
  {
    ServeRig rig = make_serve_rig(1);
    ASSERT_TRUE(rig.link.control.try_push(CheckerRecovery{}));
    rig.send_packets(2);
    rig.answer(OutAnalysisFailed{1, 7});
    OwnerCheckerResults results;
    ASSERT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Served);
    EXPECT_FALSE(rig.link.client.recovering);
    ASSERT_EQ(rig.control.try_pop().kind, SpscPopKind::Item);  // the worker reads the old one
    ASSERT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Served);
    EXPECT_TRUE(rig.link.client.recovering);
    auto recovery = rig.control.try_pop();
    ASSERT_EQ(recovery.kind, SpscPopKind::Item);
    EXPECT_EQ(recovery.item->resume_ordinal, 2u);
  }
  // The worker's control end is gone: the source's checker fails.
  {
    ServeRig rig = make_serve_rig();
    rig.send_packets(1);
    rig.control = SpscConsumer<CheckerRecovery>{};
    rig.answer(OutAnalysisFailed{1, 7});
    OwnerCheckerResults results;
    EXPECT_EQ(serve_checker_results(rig.link, results), ServeAnswer::Failed);
    EXPECT_TRUE(results.failed);
  }
}

TEST(RtcOwnerChecker, RealWorkerRecoversAfterAnAnalysisFailure) {
  test_support::CheckerRig worker = test_support::make_checker_rig({1, 2, 3, 4});
  CheckerLinkState link{create_checker_client({1, 2, 3, 4}, std::move(worker.data),
                                              std::move(worker.outputs), 48'000)};
  link.note_mark = 16;
  link.control = std::move(worker.control);
  worker.analysis->failures = {std::nullopt, std::uint8_t{7}};
  const std::vector<std::uint8_t> silence(2 * 48 * 3, 0);
  OwnerCheckerResults results;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    CheckerPacket p = checker_packet(silence, WireFormat::L24, 2, 48);
    p.record.packet_number = n;
    auto pushed = send_checker_packet(link.client, std::move(p));
    ASSERT_TRUE(pushed);
    link.notes.push_back(CheckerNote{*pushed, 1});
  }
  // Packet 2 fails its analysis; packet 3 is discarded; the worker resumes and restarts.
  for (int round = 0; round < 10 && link.client.completed_ordinal < 3; ++round) {
    (void)worker.settle();
    ASSERT_NE(serve_checker_results(link, results), ServeAnswer::Failed);
  }
  EXPECT_EQ(link.client.completed_ordinal, 3u);
  EXPECT_FALSE(link.client.refused);
  EXPECT_FALSE(link.client.recovering);
  EXPECT_EQ(worker.worker->state, WorkerState::Normal);
  EXPECT_EQ(worker.analysis->restarts, 1);
  EXPECT_TRUE(link.notes.empty());
  // The next packet is sent and answered as usual.
  CheckerPacket p = checker_packet(silence, WireFormat::L24, 2, 48);
  p.record.packet_number = 4;
  ASSERT_TRUE(send_checker_packet(link.client, std::move(p)));
  (void)worker.settle();
  ASSERT_EQ(serve_checker_results(link, results), ServeAnswer::Served);
  EXPECT_EQ(link.client.completed_ordinal, 4u);
}

TEST(RtcOwnerCheckerEdge, AcknowledgementsTable) {
  const CheckerEdgeIdentity sent{1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* name;
    std::optional<CheckerEdgeAck> ack;  // none: nothing queued
    bool close = false;                 // the checker's end goes away
    EdgeAckKind kind;
  };
  CheckerEdgeIdentity other = sent;
  other[6] = 8;
  const std::vector<Case> cases = {
      {"nothing yet", std::nullopt, false, EdgeAckKind::Pending},
      {"closed ring", std::nullopt, true, EdgeAckKind::Failed},
      {"matching", CheckerEdgeAck{false, false, sent, nullptr}, false, EdgeAckKind::Matched},
      {"one word of seven differs", CheckerEdgeAck{false, false, other, nullptr}, false,
       EdgeAckKind::Failed},
      {"bare status", CheckerEdgeAck{true, false, {}, nullptr}, false, EdgeAckKind::Pending},
      {"terminal bare status", CheckerEdgeAck{true, true, {}, nullptr}, false, EdgeAckKind::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto commands = SpscRing::with_capacity<CheckerEdgeCommand>(1).value();
    auto acks = SpscRing::with_capacity<CheckerEdgeAck>(1).value();
    SourceCheckerEdge edge{std::move(commands.producer), std::move(acks.consumer)};
    auto held = std::make_shared<int>(5);
    ASSERT_TRUE(send_edge_command(edge, CheckerEdgeCommand{sent, held}));
    EXPECT_FALSE(send_edge_command(edge, CheckerEdgeCommand{sent, nullptr}));  // one at a time
    ASSERT_EQ(commands.consumer.try_pop().kind, SpscPopKind::Item);
    if (c.ack) {
      ASSERT_TRUE(acks.producer.try_push(*c.ack));
    }
    if (c.close) acks.producer = SpscProducer<CheckerEdgeAck>{};
    const EdgeAckTaken taken = take_edge_acknowledgement(edge);
    EXPECT_EQ(taken.kind, c.kind);
    EXPECT_EQ(edge.armed, c.kind != EdgeAckKind::Matched);
    EXPECT_EQ(taken.acknowledgement.has_value(), c.kind == EdgeAckKind::Matched);
  }
}

TEST(RtcOwnerCheckerEdge, PollReleasesWhatTheCommandHeld) {
  const CheckerEdgeIdentity sent{1, 2, 3, 4, 5, 6, 7};
  auto commands = SpscRing::with_capacity<CheckerEdgeCommand>(1).value();
  auto acks = SpscRing::with_capacity<CheckerEdgeAck>(1).value();
  CheckerLinkState link;
  link.edge = std::make_shared<SourceCheckerEdge>(
      SourceCheckerEdge{std::move(commands.producer), std::move(acks.consumer)});
  SourceCheckerEdge& edge = *link.edge;
  // Nothing armed, no link, or the link taken: nothing to wait for.
  EXPECT_EQ(poll_edge_acknowledgement(nullptr), EdgePoll::Done);
  EXPECT_EQ(poll_edge_acknowledgement(&link), EdgePoll::Done);

  auto held = std::make_shared<int>(5);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(send_edge_command(edge, CheckerEdgeCommand{sent, std::move(held)}));
  { auto command = commands.consumer.try_pop(); }  // the checker takes and drops its copy
  EXPECT_EQ(poll_edge_acknowledgement(&link), EdgePoll::Pending);
  auto ack_held = std::make_shared<int>(6);
  std::weak_ptr<int> ack_watch = ack_held;
  ASSERT_TRUE(acks.producer.try_push(CheckerEdgeAck{false, false, sent, std::move(ack_held)}));
  link.serving = true;
  EXPECT_EQ(poll_edge_acknowledgement(&link), EdgePoll::Done);
  EXPECT_TRUE(edge.armed);  // untouched while taken
  link.serving = false;
  EXPECT_EQ(poll_edge_acknowledgement(&link), EdgePoll::Done);
  EXPECT_FALSE(edge.armed);
  EXPECT_FALSE(edge.in_flight);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(ack_watch.expired());

  // An acknowledgement of another command fails the poll and is kept until the next one.
  ASSERT_TRUE(send_edge_command(edge, CheckerEdgeCommand{sent, nullptr}));
  CheckerEdgeIdentity other = sent;
  other[0] = 9;
  auto stray = std::make_shared<int>(7);
  std::weak_ptr<int> stray_watch = stray;
  ASSERT_TRUE(acks.producer.try_push(CheckerEdgeAck{false, false, other, std::move(stray)}));
  EXPECT_EQ(poll_edge_acknowledgement(&link), EdgePoll::Failed);
  EXPECT_FALSE(stray_watch.expired());
  EXPECT_EQ(poll_edge_acknowledgement(&link), EdgePoll::Pending);
  EXPECT_TRUE(stray_watch.expired());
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
