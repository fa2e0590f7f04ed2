// Capture authority probe: the window's ends, the state byte per window, stale epochs, identity,
// a record being rewritten, and the retry at a fresh clock pair.
#include "rtc/authority.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using rtc::AuthorityResult;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

std::unique_ptr<rtc::AuthorityRecord> published() {
  auto r = std::make_unique<rtc::AuthorityRecord>();
  r->source_id = "src-1";
  r->instance_key = kKey;
  r->epoch_a = std::make_shared<std::atomic<std::uint64_t>>(7);
  r->epoch_b = std::make_shared<std::atomic<std::uint64_t>>(9);
  r->state = std::make_shared<std::atomic<std::uint8_t>>(0);
  r->generation = 3;
  r->expected_epoch_a = 7;
  r->expected_epoch_b = 9;
  rtc::rewrite_authority_window(*r, {1000, 2000, 5000, 6000, 3});
  return r;
}

AuthorityResult probe(const rtc::AuthorityRecord& r, std::uint64_t up, std::uint64_t mono,
                      unsigned window = 0) {
  return rtc::probe_authority(&r, "src-1", kKey, 3, up, mono, window);
}

TEST(Authority, Probe) {
  struct Case {
    const char* name;
    std::function<void(rtc::AuthorityRecord&)> change;
    std::uint64_t up, mono;
    unsigned window;
    AuthorityResult want;
  };
  const std::vector<Case> cases = {
      {"inside", [](auto&) {}, 3000, 4000, 0, AuthorityResult::Held},
      {"start equal to now", [](auto&) {}, 1000, 2000, 0, AuthorityResult::Held},
      {"end monotonic equal to now (exclusive)", [](auto&) {}, 3000, 6000, 0,
       AuthorityResult::Ended},
      {"end uptime equal to now", [](auto&) {}, 5000, 4000, 0, AuthorityResult::Ended},
      {"before the start", [](auto&) {}, 999, 4000, 0, AuthorityResult::Pending},
      {"now 0", [](auto&) {}, 0, 4000, 0, AuthorityResult::Ended},
      {"state 1 on window 0", [](auto& r) { r.state->store(1); }, 3000, 4000, 0,
       AuthorityResult::Ended},
      {"state 1 on window 1", [](auto& r) { r.state->store(1); }, 3000, 4000, 1,
       AuthorityResult::Held},
      {"state 2", [](auto& r) { r.state->store(2); }, 3000, 4000, 1, AuthorityResult::Ended},
      {"closed", [](auto& r) { r.closed.store(1); }, 3000, 4000, 0, AuthorityResult::Ended},
      {"epoch moved", [](auto& r) { r.epoch_b->store(10); }, 3000, 4000, 0, AuthorityResult::Ended},
      {"never published", [](auto& r) { r.expected_epoch_a = 0; }, 3000, 4000, 0,
       AuthorityResult::Ended},
      {"window bit clear",
       [](auto& r) {
         rtc::rewrite_authority_window(r, {1000, 2000, 5000, 6000, 2});
       },
       3000, 4000, 0, AuthorityResult::Ended},
      {"a window value 0",
       [](auto& r) {
         rtc::rewrite_authority_window(r, {1000, 2000, 0, 6000, 3});
       },
       3000, 4000, 0, AuthorityResult::Ended},
      {"being rewritten (odd sequence)", [](auto& r) { r.sequence.store(5); }, 3000, 4000, 0,
       AuthorityResult::Pending},
      {"another generation", [](auto& r) { r.generation = 4; }, 3000, 4000, 0,
       AuthorityResult::Ended},
  };
  for (const Case& c : cases) {
    auto r = published();
    c.change(*r);
    EXPECT_EQ(probe(*r, c.up, c.mono, c.window), c.want) << c.name;
  }
  auto r = published();
  EXPECT_EQ(rtc::probe_authority(r.get(), "src-2", kKey, 3, 3000, 4000, 0), AuthorityResult::Ended);
  EXPECT_EQ(rtc::probe_authority(nullptr, "src-1", kKey, 3, 3000, 4000, 0), AuthorityResult::Ended);
}

class PairClock final : public common::ClockSource {
 public:
  std::uint64_t up = 0, mono = 0;
  int read(common::ClockId id, timespec* out) override {
    const std::uint64_t v = id == common::ClockId::Uptime ? up : mono;
    out->tv_sec = static_cast<time_t>(v / 1'000'000'000);
    out->tv_nsec = static_cast<long>(v % 1'000'000'000);
    return 0;
  }
};

TEST(Authority, RetryAtAFreshPair) {
  auto r = published();
  PairClock clock;
  // Pending before the start; the fresh pair is inside: Held with the fresh pair.
  clock.up = 3000;
  clock.mono = 4000;
  auto got = rtc::probe_with_retry(r.get(), "src-1", kKey, 3, {500, 4000}, 0, clock);
  EXPECT_EQ(got.result, AuthorityResult::Held);
  EXPECT_EQ(got.pair.uptime_ns, 3000u);
  // A fresh pair that went backwards keeps Pending and the old pair without a second probe.
  clock.mono = 3999;
  got = rtc::probe_with_retry(r.get(), "src-1", kKey, 3, {500, 4000}, 0, clock);
  EXPECT_EQ(got.result, AuthorityResult::Pending);
  EXPECT_EQ(got.pair.uptime_ns, 500u);
  // Held needs no retry.
  clock.up = 1;
  got = rtc::probe_with_retry(r.get(), "src-1", kKey, 3, {3000, 4000}, 0, clock);
  EXPECT_EQ(got.result, AuthorityResult::Held);
  EXPECT_EQ(got.pair.uptime_ns, 3000u);
}

}  // namespace
