// The owner's checker lanes: acknowledgements matched to what the owner waits for, unexpected
// ones retained with their custody, and a growth sent once and answered by a real checker
// topology after its last slot moved.
#include "rtc/checker_lane.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "rtc/owner_staging.hpp"
#include "support/pcm_checker.hpp"

namespace rtc {
namespace {

// A lane and the checker thread's ends of its rings.
struct LaneRig {
  std::vector<OwnerCheckerLane> lanes;
  SpscConsumer<CheckerCommand> commands;
  SpscProducer<CheckerReply> replies;

  OwnerCheckerLane& lane() { return lanes[0]; }
  void reply(CheckerReplyKind kind, std::uint64_t request, CheckerIdentity identity,
             std::unique_ptr<CheckerWorker> worker = nullptr) {
    CheckerReply r;
    r.kind = kind;
    r.request = request;
    r.identity = identity;
    r.worker = std::move(worker);
    ASSERT_TRUE(replies.try_push(std::move(r)));
  }
};

LaneRig make_lane_rig(std::uint64_t command_capacity = 4) {
  auto commands = SpscRing::with_capacity<CheckerCommand>(command_capacity).value();
  auto replies = SpscRing::with_capacity<CheckerReply>(4).value();
  LaneRig rig;
  rig.lanes.resize(1);
  rig.lane().commands = std::move(commands.producer);
  rig.lane().replies = std::move(replies.consumer);
  rig.commands = std::move(commands.consumer);
  rig.replies = std::move(replies.producer);
  return rig;
}

TEST(RtcCheckerLane, InstallAndRemoveAcknowledgements) {
  LaneRig rig = make_lane_rig();
  rig.lane().installs.push_back({5, {1, 1, 1, 1}});
  rig.lane().removes.push_back({6, {2, 2, 2, 2}});
  auto served = service_checker_lane(rig.lanes);
  ASSERT_TRUE(served);
  EXPECT_FALSE(*served);  // the install is not acknowledged yet
  rig.reply(CheckerReplyKind::Attached, 5, {1, 1, 1, 1});
  test_support::CheckerRig detached = test_support::make_checker_rig({2, 2, 2, 2});
  rig.reply(CheckerReplyKind::Detached, 6, {2, 2, 2, 2}, std::move(detached.worker));
  served = service_checker_lane(rig.lanes);
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
  EXPECT_TRUE(rig.lane().removes[0].done);
  EXPECT_TRUE(rig.lane().removes[0].custody);
}

TEST(RtcCheckerLane, UnexpectedAcknowledgements) {
  struct Case {
    const char* name;
    CheckerReplyKind kind;
    std::uint64_t request;
    const char* error;
    bool retained;
  };
  const std::vector<Case> cases = {
      {"attach of another request", CheckerReplyKind::Attached, 9, kCheckerInstallAckIdentity,
       false},
      {"detach nobody asked for", CheckerReplyKind::Detached, 9, kCheckerRemoveAckIdentity, true},
      {"grown without a growth", CheckerReplyKind::Grown, 9, kCheckerGrowAckIdentity, true},
      {"a refused attach", CheckerReplyKind::AttachRefused, 5, kCheckerUnexpectedAck, true},
      {"closed", CheckerReplyKind::Closed, 5, kCheckerUnexpectedAck, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaneRig rig = make_lane_rig();
    rig.lane().installs.push_back({5, {1, 1, 1, 1}});
    test_support::CheckerRig worker = test_support::make_checker_rig({1, 1, 1, 1});
    rig.reply(c.kind, c.request, {1, 1, 1, 1}, std::move(worker.worker));
    auto served = service_checker_lane(rig.lanes);
    ASSERT_FALSE(served);
    EXPECT_STREQ(served.error(), c.error);
    EXPECT_EQ(rig.lane().retained.has_value(), c.retained);
    if (c.retained) {
      EXPECT_TRUE(rig.lane().retained->worker);  // its custody is kept
    }
  }
  // The checker thread's end of the acknowledgements went away.
  LaneRig rig = make_lane_rig();
  rig.replies = SpscProducer<CheckerReply>{};
  auto served = service_checker_lane(rig.lanes);
  ASSERT_FALSE(served);
  EXPECT_STREQ(served.error(), kCheckerAckLaneClosed);
}

TEST(RtcCheckerLane, GrowthSentOnceAndAnsweredByTheTopology) {
  LaneRig rig = make_lane_rig();
  CheckerTopology topology;
  CheckerEdge edge;
  edge.commands = std::move(rig.commands);
  edge.replies = std::move(rig.replies);
  topology.edges.push_back(std::move(edge));
  topology.slots = CheckerSlotTable::with_length(2);
  // Two workers in the first table, attached directly as the thread's start would hold them.
  // Their rigs keep the owner's ends of the workers' rings open.
  std::vector<test_support::CheckerRig> workers;
  for (std::uint64_t i = 0; i < 2; ++i) {
    workers.push_back(test_support::make_checker_rig({i + 1, 0, 0, 1}));
    topology.slots.slots[i] = CheckerSlot{std::move(workers.back().worker), 0, {i + 1, 0, 0, 1}};
  }
  rig.lane().growth = CheckerGrowthEntry{7, CheckerSlotTable::with_length(4)};
  ASSERT_TRUE(service_checker_lane(rig.lanes));
  EXPECT_TRUE(rig.lane().growth->sent);
  EXPECT_FALSE(rig.lane().growth->backing.slots);
  // Not sent twice while its answer is outstanding.
  ASSERT_TRUE(service_checker_lane(rig.lanes));
  // The thread reads the grow, moves one slot per round and answers after the last.
  bool progress = false;
  int rounds = 0;
  for (; rounds < 10 && !rig.lane().growth->answered; ++rounds) {
    ASSERT_EQ(checker_round(topology, progress), CheckerRound::Continue);
    auto served = service_checker_lane(rig.lanes);
    ASSERT_TRUE(served) << served.error();
  }
  ASSERT_TRUE(rig.lane().growth->answered);
  EXPECT_EQ(rig.lane().growth->previous.length, 2u);
  EXPECT_EQ(topology.slots.length, 4u);
  EXPECT_TRUE(topology.slots.slots[0].worker);
  EXPECT_TRUE(topology.slots.slots[1].worker);
  // A second grown answer for the same request is not expected.
  CheckerReply again;
  again.kind = CheckerReplyKind::Grown;
  again.request = 7;
  topology.edges[0].pending = std::move(again);
  ASSERT_EQ(checker_round(topology, progress), CheckerRound::Continue);
  auto served = service_checker_lane(rig.lanes);
  ASSERT_FALSE(served);
  EXPECT_STREQ(served.error(), kCheckerGrowAckIdentity);
}

TEST(RtcCheckerLane, GrowthWithoutBackingOrLane) {
  LaneRig rig = make_lane_rig();
  rig.lane().growth = CheckerGrowthEntry{7, CheckerSlotTable{}};
  auto served = service_checker_lane(rig.lanes);
  ASSERT_FALSE(served);
  EXPECT_STREQ(served.error(), kCheckerGrowthBackingAbsent);

  LaneRig closed = make_lane_rig();
  closed.commands = SpscConsumer<CheckerCommand>{};
  closed.lane().growth = CheckerGrowthEntry{7, CheckerSlotTable::with_length(4)};
  served = service_checker_lane(closed.lanes);
  ASSERT_FALSE(served);
  EXPECT_STREQ(served.error(), kCheckerGrowLaneClosed);
  EXPECT_TRUE(closed.lane().growth->backing.slots);  // kept for the owner to free
}

TEST(RtcCheckerLane, ProgrammeDecoderRequestServedByTheFirstSourceInOrder) {
  CallbackOwner first;
  first.source_id = "src-a";
  CallbackOwner second;
  second.source_id = "src-b";
  CallbackOwner same_name;
  same_name.source_id = "src-b";
  const std::vector<const CallbackOwner*> sources = {&first, nullptr, &second, &same_name};

  LaneRig rig = make_lane_rig();
  rig.lane().installs.push_back(CheckerInstallEntry{1, {1, 2, 3, 4}, false});
  ProgrammeDecoderRequest request;
  request.step = ProgrammeDecoderStep::Preview;
  request.source_id = "src-b";
  request.programme_id = "prog-1";
  // The request is served even while an install is unacknowledged; the answer is the first
  // source's that names it, and no programme decoder is available.
  auto done = service_checker_lane(rig.lanes, &request, sources);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  ASSERT_TRUE(request.answer);
  EXPECT_EQ(request.answer->source_id, "src-b");
  ASSERT_FALSE(request.answer->result);
  EXPECT_EQ(request.answer->result.error(), kProgrammeDecoderUnavailable);

  // No source of the owner answers for another source.
  ProgrammeDecoderRequest foreign;
  foreign.step = ProgrammeDecoderStep::Commit;
  foreign.source_id = "src-z";
  rig.reply(CheckerReplyKind::Attached, 1, {1, 2, 3, 4});
  done = service_checker_lane(rig.lanes, &foreign, sources);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_FALSE(foreign.answer);
}

}  // namespace
}  // namespace rtc
