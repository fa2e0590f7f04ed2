// The router lease: live while its flag, its parent and its deadline allow; renewal only of a
// live lease to a later deadline.
#include "router/lease.hpp"

#include <gtest/gtest.h>

namespace router {
namespace {

using namespace std::chrono_literals;
const RouterLease::Instant kNow = RouterLease::Instant{} + 100s;

TEST(RouterLease, LivenessAndRenewal) {
  auto parent = std::make_shared<RouterLease>();
  RouterLease lease(kNow + 1s, parent);
  EXPECT_TRUE(lease.is_live(kNow));
  EXPECT_FALSE(lease.is_live(kNow + 1s));
  EXPECT_TRUE(renew_lease(lease, kNow + 5s, kNow));
  EXPECT_TRUE(lease.is_live(kNow + 4s));
  EXPECT_FALSE(renew_lease(lease, kNow, kNow));
  parent->revoke();
  EXPECT_FALSE(lease.is_live(kNow));
  EXPECT_FALSE(renew_lease(lease, kNow + 9s, kNow));
  EXPECT_EQ(lease.deadline(), kNow + 5s);
  RouterLease lapsed(kNow - 1s);
  EXPECT_FALSE(renew_lease(lapsed, kNow + 9s, kNow));
}

}  // namespace
}  // namespace router
