// The checker client: creation, when a pending settings change may go, and what a full or
// closed data ring does to it.
#include "rtc/checker_client.hpp"

#include <gtest/gtest.h>

#include "support/pcm_checker.hpp"

namespace rtc {
namespace {

struct ClientRig {
  CheckerClient client;
  SpscConsumer<CheckerDataRecord> data;
  SpscProducer<CheckerOutput> outputs;
};

ClientRig make_client(std::uint64_t data_capacity = 4) {
  auto data = SpscRing::with_capacity<CheckerDataRecord>(data_capacity).value();
  auto outputs = SpscRing::with_capacity<CheckerOutput>(4).value();
  ClientRig rig;
  rig.client = create_checker_client({1, 2, 3, 4}, std::move(data.producer),
                                     std::move(outputs.consumer), 48'000);
  rig.data = std::move(data.consumer);
  rig.outputs = std::move(outputs.producer);
  return rig;
}

TEST(RtcCheckerClient, CreationAndFirstOrdinal) {
  ClientRig rig = make_client();
  EXPECT_EQ(rig.client.next_ordinal, 1u);
  EXPECT_EQ(rig.client.completed_ordinal, 0u);
  EXPECT_EQ(rig.client.block_length, 4800u);
  EXPECT_EQ(rig.client.confirmed, (BlockPosition{1, 0}));
  EXPECT_TRUE(rig.client.ready);
  rig.client.pending_control = CheckerPrepare{{3}, 9};
  EXPECT_EQ(send_pending_control(rig.client), SendOutcome::Sent);
  auto popped = rig.data.try_pop();
  ASSERT_EQ(popped.kind, SpscPopKind::Item);
  EXPECT_EQ(popped.item->ordinal, 1u);
  EXPECT_EQ(popped.item->identity, (CheckerIdentity{1, 2, 3, 4}));
  EXPECT_TRUE(std::holds_alternative<CheckerPrepare>(popped.item->body));
  EXPECT_TRUE(rig.client.control_in_flight);
  EXPECT_EQ(rig.client.control_ordinal, 1u);
  EXPECT_EQ(rig.client.next_ordinal, 2u);
  EXPECT_FALSE(rig.client.pending_control);
}

TEST(RtcCheckerClient, WhenASettingsChangeWaits) {
  struct Case {
    const char* name;
    void (*arrange)(CheckerClient&);
  };
  const Case cases[] = {
      {"a packet unanswered", [](CheckerClient& c) { c.last_data_ordinal = 1; }},
      {"an analysis failure held", [](CheckerClient& c) { c.refused = true; }},
      {"a control in flight", [](CheckerClient& c) { c.control_in_flight = true; }},
      {"a gap in flight", [](CheckerClient& c) { c.gap_in_flight = true; }},
      {"nothing pending", [](CheckerClient& c) { c.pending_control.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRig rig = make_client();
    rig.client.pending_control = CheckerPrepare{{3}, 9};
    c.arrange(rig.client);
    const bool had_pending = rig.client.pending_control.has_value();
    EXPECT_EQ(send_pending_control(rig.client), SendOutcome::NotNow);
    EXPECT_EQ(rig.client.pending_control.has_value(), had_pending);
    EXPECT_EQ(rig.data.try_pop().kind, SpscPopKind::Empty);
  }
}

TEST(RtcCheckerClient, RefusedSendsKeepTheChangePending) {
  {
    ClientRig rig = make_client(1);
    rig.client.pending_control = CheckerRetire{5};
    ASSERT_EQ(send_pending_control(rig.client), SendOutcome::Sent);
    // The answer arrives for the retire (completed_ordinal is the owner's to move), the ring
    // is still full: a release fails with busy and stays pending.
    rig.client.control_in_flight = false;
    rig.client.pending_control = CheckerRelease{1, 5};
    auto busy = send_pending_control(rig.client);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), DataReturnError::Busy);
    EXPECT_TRUE(std::holds_alternative<CheckerRelease>(*rig.client.pending_control));
    EXPECT_EQ(rig.client.next_ordinal, 2u);
  }
  {
    ClientRig rig = make_client();
    rig.data = SpscConsumer<CheckerDataRecord>{};
    rig.client.pending_control = CheckerAbort{5};
    auto closed = send_pending_control(rig.client);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), DataReturnError::Closed);
    EXPECT_TRUE(rig.client.pending_control);
  }
  {
    ClientRig rig = make_client();
    rig.client.next_ordinal = std::numeric_limits<std::uint64_t>::max();
    rig.client.completed_ordinal = rig.client.last_data_ordinal = 7;
    rig.client.pending_control = CheckerAbort{5};
    auto overflow = send_pending_control(rig.client);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), DataReturnError::Overflow);
    EXPECT_TRUE(rig.client.pending_control);
  }
}

TEST(RtcCheckerClientDeath, UnsupportedRateStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto data = SpscRing::with_capacity<CheckerDataRecord>(4).value();
        auto outputs = SpscRing::with_capacity<CheckerOutput>(4).value();
        (void)create_checker_client({1, 2, 3, 4}, std::move(data.producer),
                                    std::move(outputs.consumer), 32'000);
      },
      "checker client sample rate");
}

}  // namespace
}  // namespace rtc
