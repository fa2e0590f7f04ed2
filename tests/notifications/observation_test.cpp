#include "notifications/observation.hpp"

#include <gtest/gtest.h>

namespace notifications {
namespace {

TEST(RedundantObservation, Consistency) {
  struct Case {
    RedundantTransportCheck check;
    bool second_leg;
    bool consistent;
  };
  const Case cases[] = {
      {{"unavailable", "0", {}, {}}, false, true},
      {{"unavailable", "4", {}, {}}, true, true},
      {{"unavailable", "3", {}, {}}, true, false},   // odd: a torn read
      {{"unavailable", "04", {}, {}}, true, false},  // not canonical
      {{"unavailable", "", {}, {}}, true, false},
      {{"unavailable", "2", 5, {}}, true, false},
      {{"matched", "2", 5, 9}, true, true},
      {{"matched", "2", 5, 10}, true, true},
      {{"matched", "2", 5, 11}, true, false},  // after the report
      {{"matched", "2", 5, {}}, true, false},
      {{"matched", "2", 5, 9}, false, false},  // no second leg to match
      {{"matchin", "2", 5, 9}, true, true},    // a seven-letter status
      {{"match", "2", 5, 9}, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_consistent_observation(c.check, c.second_leg, 10), c.consistent)
        << c.check.status << " " << c.check.counter;
}

}  // namespace
}  // namespace notifications
