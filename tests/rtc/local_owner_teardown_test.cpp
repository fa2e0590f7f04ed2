// Owner teardown: the pool comes back only when no slot is lent, a missing pool or witness is an
// error text, and the checker retirement claim and the returned worker keep their custody rules.
#include "rtc/local_owner_teardown.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

std::unique_ptr<rtc::IoOwner> teardown_owner() {
  auto built = rtc::build_packet_pool(4, 1500, *rtc::packet_pool_bytes(4, 1500));
  auto o = std::make_unique<rtc::IoOwner>();
  o->receive.pool = std::move(built->pool);
  o->pool_witness = built->witness;
  auto events = rtc::SpscRing::with_capacity<rtc::RuntimeEvent>(2);
  o->publications.events = std::move(events->producer);
  return o;
}

TEST(OwnerTeardown, PoolReturnedOrStillLent) {
  {
    auto o = teardown_owner();
    const auto witness = o->pool_witness;
    auto r = rtc::finish_owner(*o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->retired_sources.empty());
    EXPECT_EQ(r->pool_returned, witness);
    EXPECT_FALSE(r->pool_still_lent);
    EXPECT_FALSE(o->publications.events.is_open()) << "the event ring's producer is closed";
  }
  {
    // A slot still held elsewhere (a checker's lease): the witness is reported as lent.
    auto o = teardown_owner();
    rtc::PacketSlot* held = rtc::claim_slot(o->receive.pool);
    ASSERT_NE(held, nullptr);
    auto r = rtc::finish_owner(*o);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->pool_returned);
    EXPECT_TRUE(r->pool_still_lent);
    rtc::free_claimed_slot(*held, 0);
  }
  {
    auto o = teardown_owner();
    o->pool_witness.reset();
    EXPECT_EQ(rtc::finish_owner(*o).error(), "original pool witness retained");
    auto p = teardown_owner();
    p->receive.pool = rtc::PacketPool();
    EXPECT_EQ(rtc::finish_owner(*p).error(), "original pool retained");
  }
}

TEST(OwnerTeardown, CheckerRetirementClaims) {
  using Claim = rtc::CheckerRetirementClaim;
  rtc::SourceCheckerRetirement none;
  EXPECT_EQ(rtc::claim_checker_retirement(none, std::nullopt), Claim::Claimed);
  rtc::SourceCheckerRetirement c;
  c.has_checker = true;
  EXPECT_EQ(rtc::claim_checker_retirement(c, std::nullopt), Claim::Refused);
  c.operation_in_flight = true;
  EXPECT_EQ(rtc::claim_checker_retirement(c, 7), Claim::Busy);
  c.operation_in_flight = false;
  c.idle = false;
  EXPECT_EQ(rtc::claim_checker_retirement(c, 7), Claim::Refused);
  c.idle = true;
  EXPECT_EQ(rtc::claim_checker_retirement(c, 7), Claim::Claimed);
  EXPECT_EQ(c.worker_slot, rtc::SourceCheckerRetirement::WorkerSlot::Retiring);
  EXPECT_EQ(rtc::claim_checker_retirement(c, 7), Claim::Claimed) << "same requester";
  EXPECT_EQ(rtc::claim_checker_retirement(c, 8), Claim::Refused) << "another requester";
}

TEST(OwnerTeardown, ReturnedWorkerCustody) {
  const rtc::CheckerIdentity id{1, 2, 3, 4};
  const auto worker = [&](rtc::WorkerState state, rtc::CheckerIdentity identity) {
    auto w = std::make_unique<rtc::CheckerWorker>();
    w->state = state;
    w->identity = identity;
    return w;
  };
  rtc::SourceCheckerRetirement c;
  c.has_checker = true;
  c.expected_worker = id;
  c.expects_return = true;
  struct Case {
    const char* name;
    rtc::CheckerIdentity address, identity;
    rtc::WorkerState state;
  } refused[] = {
      {"another address", {9, 2, 3, 4}, id, rtc::WorkerState::Retired},
      {"another worker", id, {1, 2, 3, 5}, rtc::WorkerState::Retired},
      {"not retired", id, id, rtc::WorkerState::Normal},
  };
  for (const Case& r : refused)
    EXPECT_TRUE(rtc::accept_returned_checker_worker(c, r.address, worker(r.state, r.identity)))
        << r.name;
  EXPECT_FALSE(rtc::accept_returned_checker_worker(c, id, worker(rtc::WorkerState::Retired, id)));
  EXPECT_TRUE(c.returned);
  // A second return is given back: one returned worker at a time.
  EXPECT_TRUE(rtc::accept_returned_checker_worker(c, id, worker(rtc::WorkerState::Retired, id)));
  rtc::SourceCheckerRetirement none;
  EXPECT_TRUE(rtc::accept_returned_checker_worker(none, id, worker(rtc::WorkerState::Retired, id)));
}

}  // namespace
