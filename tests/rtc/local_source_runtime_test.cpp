// The publication pump (fair passes with consecutive sequences, a full runtime ring, lanes that
// end with and without their source's Close, empty markers) and the checker lane geometry.
#include "rtc/local_source_runtime.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace rtc {
namespace {

struct PumpOwner {
  OwnerPublications pubs;
  std::vector<SpscProducer<SourceRuntimeEvent>> producers;
  SpscConsumer<RuntimeEvent> events;
  PumpOwner(std::size_t lanes, std::uint64_t event_capacity) {
    auto ring = SpscRing::with_capacity<RuntimeEvent>(event_capacity);
    pubs.events = std::move(ring->producer);
    events = std::move(ring->consumer);
    for (std::size_t i = 0; i < lanes; ++i) {
      auto lane = SpscRing::with_capacity<SourceRuntimeEvent>(4);
      producers.push_back(std::move(lane->producer));
      pubs.add_lane(std::move(lane->consumer));
    }
  }
  void publish(std::size_t lane, std::uint64_t kind, std::uint8_t flags = 0) {
    SourceRuntimeEvent e;
    e.kind = kind;
    e.flags = flags;
    e.body[0] = static_cast<std::uint8_t>(lane);
    ASSERT_TRUE(producers[lane].try_push(e).has_value());
  }
  // (kind, sequence) of every event in the runtime ring.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> drain() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (;;) {
      auto popped = events.try_pop();
      if (popped.kind != SpscPopKind::Item) return out;
      out.emplace_back(popped.item->kind, popped.item->sequence);
    }
  }
};

using PumpMoved = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(RtcSourcePump, FairPassesInLaneOrder) {
  PumpOwner owner(3, 16);
  EXPECT_EQ(pump_source_events(owner.pubs).value(), PumpProgress::Idle);
  for (std::size_t lane = 0; lane < 3; ++lane) {
    owner.publish(lane, 10 + lane);
    owner.publish(lane, 20 + lane);
  }
  EXPECT_EQ(pump_source_events(owner.pubs).value(), PumpProgress::Progress);
  EXPECT_EQ(owner.drain(), (PumpMoved{{10, 1}, {11, 2}, {12, 3}}));
  EXPECT_EQ(pump_source_events(owner.pubs).value(), PumpProgress::Progress);
  EXPECT_EQ(owner.drain(), (PumpMoved{{20, 4}, {21, 5}, {22, 6}}));
  EXPECT_EQ(pump_source_events(owner.pubs).value(), PumpProgress::Idle);
  EXPECT_EQ(owner.pubs.published_sequence->load(), 6u);
  EXPECT_EQ(owner.pubs.prefix_count, 6u);
}

TEST(RtcSourcePump, FullRingBlocksAndKeepsThePendingEvent) {
  PumpOwner owner(2, 1);
  owner.publish(0, 5);
  owner.publish(0, 6);
  owner.publish(1, 7);
  // Lane 0's first event fills the ring; lane 1's waits in its pending slot.
  EXPECT_EQ(pump_source_events(owner.pubs).value(), PumpProgress::Blocked);
  EXPECT_EQ(owner.pubs.pending[1].kind, 7u);
  EXPECT_EQ(owner.drain(), (PumpMoved{{5, 1}}));
  // The next pass starts at lane 0 (cursor wrapped) ... lane 1's pending event is forwarded
  // before its lane is read again.
  EXPECT_EQ(pump_source_events(owner.pubs).value(), PumpProgress::Blocked);
  EXPECT_EQ(owner.drain(), (PumpMoved{{6, 2}}));
  EXPECT_EQ(pump_source_events(owner.pubs).value(), PumpProgress::Progress);
  EXPECT_EQ(owner.drain(), (PumpMoved{{7, 3}}));
}

TEST(RtcSourcePump, LaneEnds) {
  {
    // A lane whose producer went away before its source's Close fails the pump.
    PumpOwner owner(1, 4);
    owner.producers[0] = SpscProducer<SourceRuntimeEvent>();
    EXPECT_EQ(pump_source_events(owner.pubs).error(),
              "source publication lane closed without original source Close");
  }
  {
    PumpOwner owner(1, 4);
    owner.pubs.retired_publications[0] = 1;
    owner.publish(0, 3);
    owner.producers[0] = SpscProducer<SourceRuntimeEvent>();
    // Its last event still goes out, then the lane is silently finished.
    EXPECT_EQ(pump_source_events(owner.pubs).value(), PumpProgress::Progress);
    EXPECT_EQ(pump_source_events(owner.pubs).value(), PumpProgress::Idle);
  }
  {
    // An empty marker without the closing bit is dropped; with it, only a retired lane passes.
    PumpOwner owner(1, 4);
    owner.publish(0, kEmptyEventKind);
    EXPECT_EQ(pump_source_events(owner.pubs).value(), PumpProgress::Idle);
    EXPECT_TRUE(owner.drain().empty());
    owner.publish(0, kEmptyEventKind, kEventLaneClosing);
    EXPECT_EQ(pump_source_events(owner.pubs).error(),
              "source publication lane closed without original source Close");
  }
  {
    // The control side went away: the event stays pending.
    PumpOwner owner(1, 4);
    owner.events = SpscConsumer<RuntimeEvent>();
    owner.publish(0, 9);
    EXPECT_EQ(pump_source_events(owner.pubs).error(), "runtime event publication closed/exhausted");
    EXPECT_EQ(owner.pubs.pending[0].kind, 9u);
  }
  {
    PumpOwner owner(1, 4);
    owner.pubs.last_sequence = std::numeric_limits<std::uint64_t>::max();
    owner.publish(0, 9);
    EXPECT_EQ(pump_source_events(owner.pubs).error(), "runtime event publication closed/exhausted");
    EXPECT_EQ(owner.pubs.pending[0].kind, 9u);
  }
  {
    PumpOwner owner(1, 4);
    owner.pubs.prefix_count = std::numeric_limits<std::uint64_t>::max();
    owner.publish(0, 9);
    EXPECT_EQ(pump_source_events(owner.pubs).error(), "publication prefix exhausted");
    EXPECT_EQ(owner.drain().size(), 1u);  // published all the same
  }
}

struct LaneWork {
  std::uint64_t sequence = 0;
};
struct LaneResult {
  std::uint64_t sequence = 0;
};
struct LaneControl {
  std::uint8_t kind = 0;
};
struct LaneConfig {
  int value = 0;
};

TEST(RtcCheckerLane, Geometry) {
  struct Case {
    CheckerLaneGeometry geometry;
    const char* text;
  };
  const std::uint64_t too_wide = std::uint64_t{1} << 32;
  for (const Case c : {Case{{48'000, 2, 4, 2}, nullptr}, Case{{44'100, 64, 4, 2}, nullptr},
                       Case{{96'000, 1, 4, 2}, nullptr},
                       Case{{48'000, 2, 3, 2}, "checker lane capacity too small"},
                       Case{{88'200, 2, 3, 1}, "checker lane capacity too small"},
                       Case{{48'000, 2, 4, 1}, "checker lane capacity too small"},
                       Case{{88'200, 2, 4, 2}, "unsupported checker source"},
                       Case{{48'000, 0, 4, 2}, "unsupported checker source"},
                       Case{{48'000, 65, 4, 2}, "unsupported checker source"},
                       Case{{48'000, 2, too_wide, 2}, "invalid SPSC capacity"},
                       Case{{48'000, 2, 4, too_wide}, "invalid SPSC capacity"}}) {
    auto lane =
        open_checker_lane<LaneWork, LaneResult, LaneControl, LaneControl, LaneControl, LaneConfig>(
            c.geometry, std::make_unique<LaneConfig>());
    ASSERT_EQ(lane.has_value(), c.text == nullptr) << c.geometry.sample_rate;
    if (c.text != nullptr) {
      EXPECT_EQ(lane.error(), c.text);
      continue;
    }
    EXPECT_EQ(lane->samples_per_100ms, c.geometry.sample_rate / 10);
    EXPECT_EQ(lane->channel_state.size(), c.geometry.channels);
    // The work ring takes exactly its capacity.
    for (std::uint64_t i = 0; i < c.geometry.work_capacity; ++i)
      EXPECT_TRUE(lane->work.producer.try_push(LaneWork{i}).has_value());
    EXPECT_FALSE(lane->work.producer.try_push(LaneWork{99}).has_value());
    EXPECT_TRUE(lane->control_a.producer.try_push(LaneControl{1}).has_value());
    EXPECT_FALSE(lane->control_a.producer.try_push(LaneControl{2}).has_value());
  }
}

}  // namespace
}  // namespace rtc
