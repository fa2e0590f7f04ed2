// The checker thread's topology commands round by round: attach, detach, close and grow with
// their refusal codes, one slot moved per round, the ends of a thread (closed, stopped,
// drained), and a real "pcm-check-" thread started and joined.
#include "rtc/checker_thread.hpp"

#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "support/pcm_checker.hpp"

namespace rtc {
namespace {

using test_support::CheckerRig;
using test_support::make_checker_rig;

// The owner side of one edge.
struct EdgeEnds {
  SpscProducer<CheckerCommand> commands;
  SpscConsumer<CheckerReply> replies;
};

struct TopologyRig {
  CheckerTopology topology;
  std::vector<EdgeEnds> ends;
};

TopologyRig make_topology(std::size_t edges, std::size_t slots) {
  TopologyRig rig;
  for (std::size_t i = 0; i < edges; ++i) {
    auto commands = SpscRing::with_capacity<CheckerCommand>(4).value();
    auto replies = SpscRing::with_capacity<CheckerReply>(4).value();
    CheckerEdge edge;
    edge.commands = std::move(commands.consumer);
    edge.replies = std::move(replies.producer);
    rig.topology.edges.push_back(std::move(edge));
    rig.ends.push_back({std::move(commands.producer), std::move(replies.consumer)});
  }
  rig.topology.slots = CheckerSlotTable::with_length(slots);
  return rig;
}

CheckerCommand topology_command(CheckerCommandKind kind, std::uint64_t request,
                                CheckerIdentity identity = {}) {
  CheckerCommand c;
  c.kind = kind;
  c.request = request;
  c.identity = identity;
  return c;
}

CheckerCommand attach_command(std::uint64_t request, CheckerRig& worker) {
  CheckerCommand c = topology_command(CheckerCommandKind::Attach, request, worker.identity());
  c.worker = std::move(worker.worker);
  return c;
}

// Runs `rounds` rounds; the last outcome.
CheckerRound run_rounds(CheckerTopology& topology, int rounds) {
  CheckerRound outcome = CheckerRound::Continue;
  for (int i = 0; i < rounds && outcome == CheckerRound::Continue; ++i) {
    bool progress = false;
    outcome = checker_round(topology, progress);
  }
  return outcome;
}

std::optional<CheckerReply> next_reply(EdgeEnds& ends) {
  auto popped = ends.replies.try_pop();
  if (popped.kind != SpscPopKind::Item) return std::nullopt;
  return std::move(*popped.item);
}

TEST(RtcCheckerThread, AttachAndItsRefusals) {
  TopologyRig rig = make_topology(2, 2);
  CheckerRig a = make_checker_rig({1, 1, 1, 1});
  CheckerRig twin = make_checker_rig({1, 1, 1, 1});
  CheckerRig b = make_checker_rig({2, 2, 2, 1});
  CheckerRig c = make_checker_rig({3, 3, 3, 1});
  ASSERT_TRUE(rig.ends[0].commands.try_push(attach_command(10, a)).has_value());
  // The same identity from the other edge.
  ASSERT_TRUE(rig.ends[1].commands.try_push(attach_command(20, twin)).has_value());
  ASSERT_EQ(run_rounds(rig.topology, 3), CheckerRound::Continue);
  auto attached = next_reply(rig.ends[0]);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->kind, CheckerReplyKind::Attached);
  EXPECT_EQ(attached->request, 10u);
  auto refused = next_reply(rig.ends[1]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, CheckerReplyKind::AttachRefused);
  EXPECT_EQ(refused->code, kTopologyIdentityPresent);
  EXPECT_TRUE(refused->worker);  // handed back to be freed by its owner

  // A worker whose own identity differs from the command's; then no free slot.
  CheckerCommand mismatched = attach_command(11, b);
  mismatched.identity = {9, 9, 9, 9};
  ASSERT_TRUE(rig.ends[0].commands.try_push(std::move(mismatched)).has_value());
  ASSERT_EQ(run_rounds(rig.topology, 2), CheckerRound::Continue);
  auto differs = next_reply(rig.ends[0]);
  ASSERT_TRUE(differs);
  EXPECT_EQ(differs->code, kTopologyIdentityDiffers);
  b.worker = std::move(differs->worker);
  ASSERT_TRUE(rig.ends[0].commands.try_push(attach_command(12, b)).has_value());
  ASSERT_TRUE(rig.ends[0].commands.try_push(attach_command(13, c)).has_value());
  ASSERT_EQ(run_rounds(rig.topology, 4), CheckerRound::Continue);
  EXPECT_EQ(next_reply(rig.ends[0])->kind, CheckerReplyKind::Attached);
  auto full = next_reply(rig.ends[0]);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->code, kTopologyNoRoom);

  // Request number zero comes back unchanged with code 6.
  ASSERT_TRUE(
      rig.ends[1].commands.try_push(topology_command(CheckerCommandKind::Close, 0)).has_value());
  ASSERT_EQ(run_rounds(rig.topology, 2), CheckerRound::Continue);
  auto zero = next_reply(rig.ends[1]);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->kind, CheckerReplyKind::CloseRefused);
  EXPECT_EQ(zero->code, kTopologyRequestZero);
  EXPECT_FALSE(rig.topology.edges[1].closed);
}

TEST(RtcCheckerThread, DetachWaitsForRetirement) {
  TopologyRig rig = make_topology(1, 1);
  CheckerRig worker = make_checker_rig({4, 4, 4, 1});
  ASSERT_TRUE(rig.ends[0].commands.try_push(attach_command(1, worker)).has_value());
  ASSERT_EQ(run_rounds(rig.topology, 2), CheckerRound::Continue);
  ASSERT_EQ(next_reply(rig.ends[0])->kind, CheckerReplyKind::Attached);

  ASSERT_TRUE(rig.ends[0]
                  .commands.try_push(topology_command(CheckerCommandKind::Detach, 2, {4, 4, 4, 1}))
                  .has_value());
  ASSERT_EQ(run_rounds(rig.topology, 2), CheckerRound::Continue);
  auto busy = next_reply(rig.ends[0]);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->kind, CheckerReplyKind::DetachRefused);
  EXPECT_EQ(busy->code, kTopologyBusy);

  // Unknown identity on this edge.
  ASSERT_TRUE(rig.ends[0]
                  .commands.try_push(topology_command(CheckerCommandKind::Detach, 3, {5, 5, 5, 1}))
                  .has_value());
  // A close while the edge still owns a worker.
  ASSERT_TRUE(
      rig.ends[0].commands.try_push(topology_command(CheckerCommandKind::Close, 4)).has_value());
  ASSERT_EQ(run_rounds(rig.topology, 4), CheckerRound::Continue);
  EXPECT_EQ(next_reply(rig.ends[0])->code, kTopologyUnknown);
  auto close_busy = next_reply(rig.ends[0]);
  ASSERT_TRUE(close_busy);
  EXPECT_EQ(close_busy->kind, CheckerReplyKind::CloseRefused);
  EXPECT_EQ(close_busy->code, kTopologyBusy);

  // Retire through the worker's data ring; its outputs are published by the thread's steps.
  ASSERT_TRUE(worker.push(CheckerRetire{9}));
  ASSERT_EQ(run_rounds(rig.topology, 2), CheckerRound::Continue);
  auto outputs = worker.drain();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(std::get<OutRetired>(outputs[0]).kernel);
  ASSERT_TRUE(rig.ends[0]
                  .commands.try_push(topology_command(CheckerCommandKind::Detach, 5, {4, 4, 4, 1}))
                  .has_value());
  ASSERT_TRUE(
      rig.ends[0].commands.try_push(topology_command(CheckerCommandKind::Close, 6)).has_value());
  // Detach, deliver, close, deliver: then nothing is left and the thread has drained.
  EXPECT_EQ(run_rounds(rig.topology, 10), CheckerRound::Drained);
  auto detached = next_reply(rig.ends[0]);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->kind, CheckerReplyKind::Detached);
  EXPECT_TRUE(detached->worker);
  EXPECT_EQ(next_reply(rig.ends[0])->kind, CheckerReplyKind::Closed);
  EXPECT_TRUE(rig.topology.edges[0].closed);
}

TEST(RtcCheckerThread, GrowMovesOneSlotPerRound) {
  TopologyRig rig = make_topology(2, 3);
  std::vector<CheckerRig> workers;
  for (std::uint64_t i = 1; i <= 3; ++i) workers.push_back(make_checker_rig({i, i, i, 1}));
  for (std::uint64_t i = 0; i < 3; ++i)
    ASSERT_TRUE(rig.ends[0].commands.try_push(attach_command(i + 1, workers[i])).has_value());
  ASSERT_EQ(run_rounds(rig.topology, 8), CheckerRound::Continue);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(next_reply(rig.ends[0])->kind, CheckerReplyKind::Attached);

  // A table of equal length is refused and handed back.
  CheckerCommand equal = topology_command(CheckerCommandKind::Grow, 7);
  equal.table = CheckerSlotTable::with_length(3);
  ASSERT_TRUE(rig.ends[1].commands.try_push(std::move(equal)).has_value());
  ASSERT_EQ(run_rounds(rig.topology, 2), CheckerRound::Continue);
  auto refused = next_reply(rig.ends[1]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, CheckerReplyKind::GrowRefused);
  EXPECT_EQ(refused->code, kTopologyNoRoom);
  EXPECT_EQ(refused->table.length, 3u);

  CheckerCommand grow = topology_command(CheckerCommandKind::Grow, 8);
  grow.table = CheckerSlotTable::with_length(5);
  ASSERT_TRUE(rig.ends[1].commands.try_push(std::move(grow)).has_value());
  bool progress = false;
  ASSERT_EQ(checker_round(rig.topology, progress), CheckerRound::Continue);  // accepted
  ASSERT_TRUE(rig.topology.growth);
  // A command on the other edge waits while the growth runs.
  ASSERT_TRUE(rig.ends[0]
                  .commands.try_push(topology_command(CheckerCommandKind::Detach, 9, {8, 8, 8, 8}))
                  .has_value());
  EXPECT_EQ(rig.topology.growth->cursor, 0u);
  // One slot per round, each keeping its index; workers in the old table are still stepped.
  ASSERT_TRUE(workers[2].push(CheckerGap{1, 0, 0, 0, 0, 0}));
  for (std::size_t moved = 1; moved <= 2; ++moved) {
    ASSERT_EQ(checker_round(rig.topology, progress), CheckerRound::Continue);
    ASSERT_TRUE(rig.topology.growth);
    EXPECT_EQ(rig.topology.growth->cursor, moved);
    EXPECT_TRUE(rig.topology.slots.slots[moved - 1].worker);
    EXPECT_FALSE(next_reply(rig.ends[1]));
    EXPECT_FALSE(next_reply(rig.ends[0]));
  }
  EXPECT_EQ(workers[2].drain().size(), 1u);  // the gap was applied from the old table
  ASSERT_EQ(checker_round(rig.topology, progress), CheckerRound::Continue);
  EXPECT_FALSE(rig.topology.growth);
  ASSERT_EQ(checker_round(rig.topology, progress), CheckerRound::Continue);
  auto grown = next_reply(rig.ends[1]);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->kind, CheckerReplyKind::Grown);
  EXPECT_EQ(grown->table.length, 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.topology.slots.slots[i].identity, (CheckerIdentity{i + 1, i + 1, i + 1, 1}));
    EXPECT_FALSE(grown->table.slots[i].worker);
  }
  // The waiting command is read now.
  ASSERT_EQ(run_rounds(rig.topology, 2), CheckerRound::Continue);
  auto waited = next_reply(rig.ends[0]);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->code, kTopologyUnknown);
}

TEST(RtcCheckerThread, EndsOfTheRound) {
  {
    // A socket owner that vanishes stops the thread.
    TopologyRig rig = make_topology(2, 1);
    rig.ends[1].commands = SpscProducer<CheckerCommand>{};
    EXPECT_EQ(run_rounds(rig.topology, 1), CheckerRound::Stopped);
  }
  {
    // A stop marker with its bit stops it; without the bit it is ignored.
    TopologyRig rig = make_topology(1, 1);
    CheckerCommand quiet = topology_command(CheckerCommandKind::Stop, 0);
    CheckerCommand loud = topology_command(CheckerCommandKind::Stop, 0);
    loud.stop = true;
    ASSERT_TRUE(rig.ends[0].commands.try_push(std::move(quiet)).has_value());
    ASSERT_TRUE(rig.ends[0].commands.try_push(std::move(loud)).has_value());
    EXPECT_EQ(run_rounds(rig.topology, 1), CheckerRound::Continue);
    EXPECT_EQ(run_rounds(rig.topology, 1), CheckerRound::Stopped);
  }
  {
    // A fatal worker stops it.
    TopologyRig rig = make_topology(1, 1);
    CheckerRig worker = make_checker_rig({6, 6, 6, 1});
    ASSERT_TRUE(rig.ends[0].commands.try_push(attach_command(1, worker)).has_value());
    ASSERT_EQ(run_rounds(rig.topology, 2), CheckerRound::Continue);
    ASSERT_TRUE(worker.push_as(CheckerRetire{1}, {6, 6, 6, 1}, 5));
    EXPECT_EQ(run_rounds(rig.topology, 3), CheckerRound::Stopped);
    EXPECT_EQ(std::get<OutRefused>(worker.drain().at(0)).code, kRefusedOrder);
  }
  {
    // No workers and every edge closed: drained.
    TopologyRig rig = make_topology(1, 0);
    ASSERT_TRUE(
        rig.ends[0].commands.try_push(topology_command(CheckerCommandKind::Close, 1)).has_value());
    EXPECT_EQ(run_rounds(rig.topology, 1), CheckerRound::Continue);  // reply pending
    EXPECT_EQ(run_rounds(rig.topology, 1), CheckerRound::Drained);
  }
}

TEST(RtcCheckerThread, ThreadLifecycle) {
  {
    // The growth ring closes before any topology: closed.
    auto growth = SpscRing::with_capacity<CheckerGrowthMessage>(1).value();
    growth.producer = SpscProducer<CheckerGrowthMessage>{};
    auto result = run_checker_thread(std::move(growth.consumer), common::make_stop_flag());
    EXPECT_EQ(result.kind, CheckerThreadResult::Kind::Closed);
  }
  // A real thread: it counts itself, runs a topology, and stops when its owner's edge goes.
  auto growth = SpscRing::with_capacity<CheckerGrowthMessage>(1).value();
  auto stop = common::make_stop_flag();
  auto handle = start_checker_thread(3, std::move(growth.consumer), stop);
  ASSERT_TRUE(handle);
  TopologyRig rig = make_topology(1, 1);
  auto topology = std::make_unique<CheckerTopology>(std::move(rig.topology));
  ASSERT_TRUE(growth.producer.try_push(CheckerGrowthMessage{std::move(topology)}).has_value());
  CheckerRig worker = make_checker_rig({8, 8, 8, 1});
  ASSERT_TRUE(rig.ends[0].commands.try_push(attach_command(1, worker)).has_value());
  std::optional<CheckerReply> reply;
  for (int i = 0; i < 20000 && !reply; ++i) {
    reply = next_reply(rig.ends[0]);
    if (!reply) ::usleep(100);
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, CheckerReplyKind::Attached);
  EXPECT_TRUE(checker_thread_started());
  EXPECT_GE(checker_threads_running(), 1u);
  ASSERT_TRUE(worker.push(CheckerGap{1, 0, 0, 0, 0, 0}));
  rig.ends[0].commands = SpscProducer<CheckerCommand>{};
  auto result = join_checker_thread(*handle);
  EXPECT_EQ(result.kind, CheckerThreadResult::Kind::Stopped);
  ASSERT_TRUE(result.topology);
  EXPECT_TRUE(result.topology->stopped);
  EXPECT_TRUE(result.topology->slots.slots[0].worker);  // the joiner takes the worker back
}

}  // namespace
}  // namespace rtc
