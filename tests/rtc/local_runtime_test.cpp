// Owner command lanes (every outcome with the command handed back, capacity 1, a stopping
// neighbour), owner bindings, the runtime state copy, the funding calculators' figures and the
// recording backing budget.
#include "rtc/local_runtime.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/local_recording_budget.hpp"

namespace rtc {
namespace {

constexpr std::uint64_t kRuntimeTestMax = std::numeric_limits<std::uint64_t>::max();

struct CommandLanes {
  RuntimeHandle handle;
  std::vector<SpscConsumer<OwnerCommand>> consumers;
  CommandLanes(std::size_t owners, std::uint64_t capacity) {
    handle.topology = RuntimeTopology::make(owners, 1).value();
    handle.topology->start_running();
    for (std::size_t i = 0; i < owners; ++i) {
      auto ring = SpscRing::with_capacity<OwnerCommand>(capacity);
      OwnerLane lane;
      lane.commands = std::move(ring->producer);
      lane.stop = std::make_shared<OwnerStopFlag>();
      lane.wake = std::make_shared<WakeSignal>();
      lane.admitted = true;
      handle.lanes.push_back(std::move(lane));
      consumers.push_back(std::move(ring->consumer));
    }
  }
};

OwnerCommand owner_command_of(std::uint64_t kind) {
  OwnerCommand c;
  c.kind = kind;
  c.words[5] = kind * 3;
  return c;
}

TEST(RtcOwnerLanes, SubmitOutcomes) {
  CommandLanes lanes(2, 1);
  auto sent = submit_owner_command(lanes.handle, 0, owner_command_of(7));
  EXPECT_EQ(sent.outcome, SubmitOutcome::Sent);
  EXPECT_FALSE(sent.command.has_value());
  EXPECT_EQ(lanes.handle.lanes[0].commands_sent, 1u);
  EXPECT_EQ(lanes.handle.lanes[0].wake->pending(), 1u);

  // Capacity 1: Full until the owner takes the first, with the command handed back.
  auto full = submit_owner_command(lanes.handle, 0, owner_command_of(8));
  EXPECT_EQ(full.outcome, SubmitOutcome::Full);
  ASSERT_TRUE(full.command.has_value());
  EXPECT_EQ(full.command->words[5], 24u);
  auto popped = lanes.consumers[0].try_pop();
  ASSERT_EQ(popped.kind, SpscPopKind::Item);
  EXPECT_EQ(popped.item->kind, 7u);
  EXPECT_EQ(submit_owner_command(lanes.handle, 0, owner_command_of(8)).outcome,
            SubmitOutcome::Sent);

  struct Case {
    const char* name;
    void (*arrange)(CommandLanes&);
    std::uint64_t owner;
    SubmitOutcome outcome;
  };
  const Case cases[] = {
      {"neighbour stopping", [](CommandLanes& l) { l.handle.lanes[1].stop->raise(); }, 0,
       SubmitOutcome::Closed},
      {"runtime stopping", [](CommandLanes& l) { l.handle.topology->stop(); }, 0,
       SubmitOutcome::Closed},
      {"consumer gone", [](CommandLanes& l) { l.consumers[0] = SpscConsumer<OwnerCommand>(); }, 0,
       SubmitOutcome::Closed},
      {"no such owner", [](CommandLanes&) {}, 2, SubmitOutcome::Unavailable},
      {"not admitted", [](CommandLanes& l) { l.handle.lanes[1].admitted = false; }, 1,
       SubmitOutcome::Unavailable},
      {"counter exhausted",
       [](CommandLanes& l) { l.handle.lanes[0].commands_sent = kRuntimeTestMax; }, 0,
       SubmitOutcome::Unavailable},
  };
  for (const Case& c : cases) {
    CommandLanes fresh(2, 2);
    c.arrange(fresh);
    auto result = submit_owner_command(fresh.handle, c.owner, owner_command_of(9));
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    ASSERT_TRUE(result.command.has_value()) << c.name;
    EXPECT_EQ(result.command->kind, 9u) << c.name;
  }
  // Before GO nothing is sent.
  CommandLanes before(1, 2);
  auto topology = RuntimeTopology::make(1, 1).value();
  before.handle.topology = topology;
  EXPECT_EQ(submit_owner_command(before.handle, 0, owner_command_of(1)).outcome,
            SubmitOutcome::Closed);
}

TEST(RtcOwnerLanes, WakeSignal) {
  WakeSignal wake;
  // Signals given before the park are taken at once, all of them.
  wake.signal();
  wake.signal();
  EXPECT_EQ(wake.take_for(std::chrono::seconds(5)), 2u);
  // Nothing given: the park ends with its time-out.
  EXPECT_EQ(wake.take_for(std::chrono::milliseconds(2)), 0u);
  // A signal from another thread wakes a parked owner.
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wake.signal();
  });
  std::uint32_t taken = 0;
  for (int i = 0; i < 100 && taken == 0; ++i) taken = wake.take_for(std::chrono::seconds(1));
  signaller.join();
  EXPECT_EQ(taken, 1u);
}

TEST(RtcOwnerLanes, BindOwner) {
  CommandLanes lanes(2, 2);
  const auto thread = std::this_thread::get_id();
  auto bound = bind_owner(lanes.handle, {lanes.handle.topology, 1, thread});
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->owner, 1u);
  EXPECT_EQ(bound->stop, lanes.handle.lanes[1].stop);
  EXPECT_FALSE(bind_owner(lanes.handle, {RuntimeTopology::make(2, 1).value(), 1, thread}));
  EXPECT_FALSE(bind_owner(lanes.handle, {lanes.handle.topology, 2, thread}));
  lanes.handle.lanes[0].stop->raise();
  EXPECT_FALSE(bind_owner(lanes.handle, {lanes.handle.topology, 1, thread}));
}

TEST(RtcOwnerLanes, RuntimeStateCopy) {
  LocalRuntime runtime;
  (*runtime.state.lock())->owners = 3;
  auto copy = snapshot_runtime_state(runtime);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->state.owners, 3u);
  {
    auto held = runtime.state.lock();
    EXPECT_FALSE(snapshot_runtime_state(runtime).has_value());  // busy: no wait
  }
  runtime.stop_requested.raise();
  EXPECT_FALSE(snapshot_runtime_state(runtime).has_value());
  LocalRuntime closed;
  (*closed.state.lock())->closed = true;
  EXPECT_FALSE(snapshot_runtime_state(closed).has_value());
}

TEST(RtcFunding, QuotaScopeGeometry) {
  EXPECT_FALSE(quota_scope_geometry(3, 0, 4).has_value());
  EXPECT_FALSE(quota_scope_geometry(3, 4, 4).has_value());
  EXPECT_FALSE(quota_scope_geometry(3, 1, std::uint64_t{1} << 60).has_value());
  EXPECT_FALSE(quota_scope_geometry(kRuntimeTestMax, 1, 4).has_value());
  auto g = quota_scope_geometry(3, 1, 4);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->control_a, 2 * 3 + 424 * 4 + 1480u);
  EXPECT_EQ(g->control_b, 107u);
  EXPECT_EQ(g->metadata_a, 112u);
  EXPECT_EQ(g->metadata_b, 328u);
  EXPECT_EQ(g->metadata_c, 24928u + 208u);
  EXPECT_EQ(g->scope_region, 9024u * 4 + 832 + 56);  // 832 beats 8 + 536
  EXPECT_EQ(g->total, g->control_a + g->control_b + g->metadata_a + g->metadata_b + 264 * 4 +
                          g->metadata_c + g->scope_region);
  // With a large index the second arm of the maximum wins.
  auto late = quota_scope_geometry(0, 100, 101);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->scope_region, 9024u * 101 + 800 + 536 + 56);
}

TEST(RtcFunding, Figures) {
  EXPECT_EQ(stream_funding(0, 0, 17).value(), 1024u + 17u);
  EXPECT_EQ(stream_funding(1, 2, 0).value(), 216u * 2 + 8 + 19584 + 1191528 + 1024);
  EXPECT_EQ(stream_funding(kRuntimeTestMax, 0, 0).error(), "stream lane funding overflow");
  EXPECT_EQ(stream_funding(0, kRuntimeTestMax / 216, 0).error(), "stream slot funding overflow");
  EXPECT_EQ(stream_funding(0, 0, kRuntimeTestMax).error(), "stream total funding overflow");

  EXPECT_EQ(source_tail_bridge_funding(1).value(), 116'792u);
  EXPECT_EQ(source_tail_bridge_funding(128).value(), 5'708'856u);
  EXPECT_EQ(source_tail_bridge_funding(0).error(), "source tail bridge overflow");
  EXPECT_EQ(source_tail_bridge_funding(130).error(), "source tail bridge overflow");

  std::uint64_t sum = kRuntimeTestMax - 2975, largest = 0;
  EXPECT_EQ(capture_tail_bridge_funding(1, sum, largest).error(),
            "capture retained proof sum overflow");
  sum = kRuntimeTestMax - 2976;
  ASSERT_TRUE(capture_tail_bridge_funding(2, sum, largest).has_value());
  EXPECT_EQ(sum, kRuntimeTestMax);
  EXPECT_EQ(largest, 44'032u * 2 + 67'144);
  EXPECT_EQ(capture_tail_bridge_funding(0, sum, largest).error(),
            "capture tail bridge geometry overflow");

  const std::array<std::uint64_t, 6> counts = {kRuntimeTestMax, 1, 0, 0, 0, 0};
  EXPECT_EQ(lifecycle_aggregate(counts, 2).error(), "lifecycle aggregate overflow");
  const std::array<std::uint64_t, 6> small = {1, 2, 4, 8, 16, 32};
  EXPECT_EQ(lifecycle_aggregate(small, 2).value(), 3u);
  EXPECT_EQ(lifecycle_aggregate(small, 5).value(), 31u);
  EXPECT_EQ(lifecycle_aggregate(small, 6).value(), 63u);
  EXPECT_EQ(lifecycle_aggregate(small, 1).value(), 63u);
}

std::vector<config::SourceConfig> recording_sources_named(std::initializer_list<std::string> ids) {
  std::vector<config::SourceConfig> sources;
  for (const auto& id : ids) {
    config::SourceConfig s;
    s.source_id = id;
    sources.push_back(std::move(s));
  }
  return sources;
}

TEST(RtcRecordingBudget, Sizing) {
  const std::vector<config::SourceConfig> none;
  for (const std::uint64_t rows : {0u, 1u, 4u}) {
    EXPECT_EQ(size_operation_records(none, rows)->total_bytes, 16'152 + 210 * rows);
  }
  const auto two = recording_sources_named({"abc", "abcdefgh"});
  auto size = size_operation_records(two, 2);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->largest_source, 8u);
  EXPECT_EQ(size->total_bytes, 16'152u + 420 + 5 * 8 + (3 + 32) + (8 + 32));
  EXPECT_EQ(size_operation_records(none, kRuntimeTestMax / 100).error(), "I/O row record overflow");
  EXPECT_EQ(size_operation_records(none, kRuntimeTestMax / 112).error(),
            "local recording operation record overflow");
}

TEST(RtcRecordingBudget, GrowthAndItsPayment) {
  auto controls = std::make_shared<ControlBacking>();
  auto budget = std::make_shared<RecorderControlBudget>(1'000'000);
  const auto one = recording_sources_named({"abc"});
  const auto base = size_operation_records(one, 4).value();
  RecordingBacking backing{base.largest_source, 4, base.total_bytes, nullptr};

  EXPECT_EQ(check_recording_backing(backing, one, 5).error(),
            "recording backing cannot replace original worker topology");
  EXPECT_EQ(check_recording_backing(backing, one, 4).value(), 0u);
  backing.total_bytes -= 1;  // one byte short
  EXPECT_EQ(check_recording_backing(backing, one, 4).value(), base.total_bytes + 64);

  ASSERT_TRUE(grow_recording_backing(backing, controls, budget, one, 4).has_value());
  EXPECT_EQ(backing.total_bytes, base.total_bytes);
  ASSERT_NE(backing.reservation, nullptr);
  EXPECT_EQ(budget->used.load(), base.total_bytes + 64);
  // Nothing more to grow: the backing and the usage stay.
  ASSERT_TRUE(grow_recording_backing(backing, controls, budget, one, 4).has_value());
  EXPECT_EQ(budget->used.load(), base.total_bytes + 64);

  // A longer identity grows again; the new reservation replaces the old one.
  const auto longer = recording_sources_named({"abcdefghijkl"});
  ASSERT_TRUE(grow_recording_backing(backing, controls, budget, longer, 4).has_value());
  EXPECT_EQ(backing.largest_source, 12u);
  EXPECT_EQ(budget->used.load(), backing.total_bytes + 64);

  // Paid from a caller's reservation of another recorder: refused.
  auto other_budget = std::make_shared<RecorderControlBudget>(1'000'000);
  auto foreign = reserve_recorder_control(controls, other_budget, 10);
  ASSERT_TRUE(foreign.has_value());
  RecordingBacking small{0, 4, 0, nullptr};
  EXPECT_FALSE(grow_recording_backing(small, controls, budget, one, 4, &*foreign).has_value());
  // Too small a ceiling: the control budget's refusal.
  auto tight = std::make_shared<RecorderControlBudget>(10);
  EXPECT_EQ(grow_recording_backing(small, controls, tight, one, 4).error(),
            "original logger byte ceiling exhausted");
}

}  // namespace
}  // namespace rtc
