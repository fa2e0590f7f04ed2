// The ring between two fixed threads: capacity bounds, full and closed sides, order across wraps
// and the counter's end, and what happens to records still queued when the handles go.
#include "rtc/spsc.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rtc {
namespace {

// A record that notes its destruction (moved-from shells excepted) in a shared log.
struct SpscTracked {
  int value = 0;
  std::vector<int>* log = nullptr;
  SpscTracked(int v, std::vector<int>* l) : value(v), log(l) {}
  SpscTracked(SpscTracked&& o) noexcept : value(o.value), log(std::exchange(o.log, nullptr)) {}
  SpscTracked& operator=(SpscTracked&& o) noexcept {
    value = o.value;
    log = std::exchange(o.log, nullptr);
    return *this;
  }
  ~SpscTracked() {
    if (log != nullptr) log->push_back(value);
  }
};

TEST(RtcSpsc, CapacityBounds) {
  struct Case {
    std::uint64_t capacity;
    bool accepted;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{kSpscMaxCapacity, true},
                       Case{kSpscMaxCapacity + 1, false}}) {
    auto ring = SpscRing::with_capacity<std::uint8_t>(c.capacity);
    EXPECT_EQ(ring.has_value(), c.accepted) << c.capacity;
    if (!c.accepted) {
      EXPECT_EQ(ring.error(), "invalid SPSC capacity");
    }
  }
}

TEST(RtcSpsc, FullRingGivesTheRecordBackAndAcceptsAfterAPop) {
  auto ring = SpscRing::with_capacity<std::unique_ptr<int>>(1);
  ASSERT_TRUE(ring);
  ASSERT_TRUE(ring->producer.try_push(std::make_unique<int>(1)));
  auto refused = ring->producer.try_push(std::make_unique<int>(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SpscPushError::Full);
  ASSERT_NE(refused.error().record, nullptr);
  EXPECT_EQ(*refused.error().record, 2);
  auto popped = ring->consumer.try_pop();
  ASSERT_EQ(popped.kind, SpscPopKind::Item);
  EXPECT_EQ(**popped.item, 1);
  EXPECT_TRUE(ring->producer.try_push(std::move(refused.error().record)));
  EXPECT_EQ(**ring->consumer.try_pop().item, 2);
  EXPECT_EQ(ring->consumer.try_pop().kind, SpscPopKind::Empty);
}

TEST(RtcSpsc, OrderSurvivesManyWrapsFarAlongTheCounters) {
  auto ring = SpscRing::with_capacity<std::uint64_t>(7, 1'000'000'000'003ULL);
  ASSERT_TRUE(ring);
  std::uint64_t next_in = 0, next_out = 0;
  while (next_out < 1000) {
    while (ring->producer.try_push(next_in)) ++next_in;
    for (int i = 0; i < 3; ++i) {
      auto popped = ring->consumer.try_pop();
      ASSERT_EQ(popped.kind, SpscPopKind::Item);
      EXPECT_EQ(*popped.item, next_out++);
    }
  }
}

TEST(RtcSpsc, ProducerGoneDeliversTheRestThenClosed) {
  auto ring = SpscRing::with_capacity<int>(4);
  ASSERT_TRUE(ring);
  {
    auto producer = std::move(ring->producer);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(producer.try_push(int{i}));
  }
  for (int i = 1; i <= 3; ++i) {
    auto popped = ring->consumer.try_pop();
    ASSERT_EQ(popped.kind, SpscPopKind::Item);
    EXPECT_EQ(*popped.item, i);
  }
  EXPECT_EQ(ring->consumer.try_pop().kind, SpscPopKind::Closed);
  EXPECT_EQ(ring->consumer.try_pop().kind, SpscPopKind::Closed);
}

TEST(RtcSpsc, ConsumerGoneRefusesAndQueuedRecordsDieOnceOldestFirst) {
  std::vector<int> log;
  auto ring = SpscRing::with_capacity<SpscTracked>(8);
  ASSERT_TRUE(ring);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ring->producer.try_push(SpscTracked(i, &log)));
  { auto gone = std::move(ring->consumer); }
  auto refused = ring->producer.try_push(SpscTracked(9, &log));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SpscPushError::Closed);
  EXPECT_EQ(refused.error().record.value, 9);
  EXPECT_TRUE(log.empty());
  { auto gone = std::move(ring->producer); }
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(RtcSpsc, TeardownAfterWrapDestroysFromOldest) {
  std::vector<int> log;
  {
    auto ring = SpscRing::with_capacity<SpscTracked>(3);
    ASSERT_TRUE(ring);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ring->producer.try_push(SpscTracked(i, &log)));
    ring->consumer.try_pop();  // value 1, destroyed with the popped result
    ring->consumer.try_pop();
    ASSERT_TRUE(ring->producer.try_push(SpscTracked(4, &log)));
    ASSERT_TRUE(ring->producer.try_push(SpscTracked(5, &log)));
    log.clear();
  }
  EXPECT_EQ(log, (std::vector<int>{3, 4, 5}));
}

TEST(RtcSpsc, CounterAtTheEndRefusesAndLeavesTheRingUnchanged) {
  auto ring = SpscRing::with_capacity<int>(2, std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_TRUE(ring);
  ASSERT_TRUE(ring->producer.try_push(5));
  auto refused = ring->producer.try_push(6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SpscPushError::CounterExhausted);
  EXPECT_EQ(refused.error().record, 6);
  EXPECT_EQ(*ring->consumer.try_pop().item, 5);
  EXPECT_EQ(ring->consumer.try_pop().kind, SpscPopKind::Empty);
  EXPECT_EQ(ring->producer.try_push(7).error().kind, SpscPushError::CounterExhausted);
}

TEST(RtcSpsc, TwoThreadsHandOverEveryRecordInOrder) {
  auto ring = SpscRing::with_capacity<std::uint32_t>(16);
  ASSERT_TRUE(ring);
  constexpr std::uint32_t kCount = 200'000;
  std::thread producer([p = std::move(ring->producer)]() mutable {
    for (std::uint32_t i = 0; i < kCount;)
      if (p.try_push(i)) ++i;
  });
  std::uint32_t expected = 0;
  for (;;) {
    auto popped = ring->consumer.try_pop();
    if (popped.kind == SpscPopKind::Closed) break;
    if (popped.kind == SpscPopKind::Item) {
      ASSERT_EQ(*popped.item, expected++);
    }
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
}

}  // namespace
}  // namespace rtc
