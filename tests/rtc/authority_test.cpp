// Capture authority probe: the window's ends, the state byte per window, stale epochs, identity,
// a record being rewritten, and the retry at a fresh clock pair.
#include "rtc/authority.hpp"

#include <gtest/gtest.h>

#include <cstring>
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

TEST(Authority, RuntimeProbe) {
  struct Case {
    const char* name;
    std::uint8_t faulted, running, stopped;
    const char* key;  // 32 bytes
    unsigned state;   // the record's state byte
    AuthorityResult expect;
  };
  const std::vector<Case> cases = {
      {"running", 0, 1, 0, kKey, 0, AuthorityResult::Held},
      {"draining admits window 1", 0, 1, 0, kKey, 1, AuthorityResult::Held},
      {"faulted", 1, 1, 0, kKey, 0, AuthorityResult::Ended},
      {"not running", 0, 0, 0, kKey, 0, AuthorityResult::Ended},
      {"running word 2", 0, 2, 0, kKey, 0, AuthorityResult::Ended},
      {"stopped", 0, 1, 1, kKey, 0, AuthorityResult::Ended},
      {"key not UTF-8", 0, 1, 0, "0123456789abcdef0123456789abcd\xff\xfe", 0,
       AuthorityResult::Ended},
  };
  for (const Case& c : cases) {
    std::shared_ptr<rtc::AuthorityRecord> record = published();
    record->state->store(static_cast<std::uint8_t>(c.state));
    rtc::RuntimeAuthoritySource source;
    source.record = record;
    source.source_id = "src-1";
    std::memcpy(source.instance_key.data(), c.key, 32);
    source.generation = 3;
    source.faulted = c.faulted;
    source.running = c.running;
    source.stopped = c.stopped;
    EXPECT_EQ(rtc::probe_runtime_authority(source, 3000, 3000), c.expect) << c.name;
  }
  // Window 1 only: a record enabling window 0 alone answers Ended.
  std::shared_ptr<rtc::AuthorityRecord> record = published();
  rtc::rewrite_authority_window(*record, {1000, 2000, 5000, 6000, rtc::kAuthorityWindow0});
  rtc::RuntimeAuthoritySource source;
  source.record = record;
  source.source_id = "src-1";
  std::memcpy(source.instance_key.data(), kKey, 32);
  source.generation = 3;
  source.running = 1;
  EXPECT_EQ(rtc::probe_runtime_authority(source, 3000, 3000), AuthorityResult::Ended);
}

TEST(Authority, TailGrant) {
  auto current =
      std::make_shared<rtc::TailGrantRecord>(rtc::TailGrantRecord{1, "src-1", {11, 12}, 99});
  const auto holder_with = [&](const std::function<void(rtc::TailGrantHolder&)>& change) {
    auto h = std::make_unique<rtc::TailGrantHolder>();
    h->current = current;
    h->source_id = "src-1";
    h->identity = {11, 12};
    h->deadline_ns = 1000;
    h->limit = 10;
    h->record_bound = 20;
    h->published_bound = 15;
    h->published_word = 99;
    if (change) change(*h);
    return h;
  };
  struct Case {
    const char* name;
    std::function<void(rtc::TailGrant&)> grant_change;
    std::function<void(rtc::TailGrantHolder&)> holder_change;
    std::uint64_t now;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"valid", nullptr, nullptr, 999, true},
      {"suspended holder", nullptr, [](auto& h) { h.suspended = 1; }, 999, false},
      {"deadline reached", nullptr, nullptr, 1000, false},
      {"another record",
       [](auto& g) {
         g.record =
             std::make_shared<rtc::TailGrantRecord>(rtc::TailGrantRecord{1, "src-1", {11, 12}, 99});
       },
       nullptr, 999, false},
      {"kind 2", [&](auto&) {},
       [&](auto& h) {
         h.current =
             std::make_shared<rtc::TailGrantRecord>(rtc::TailGrantRecord{2, "src-1", {11, 12}, 99});
       },
       999, false},
      {"other source", nullptr, [](auto& h) { h.source_id = "src-2"; }, 999, false},
      {"other identity word", nullptr,
       [](auto& h) {
         h.identity = {11, 13};
       },
       999, false},
      {"index 0", [](auto& g) { g.index = 0; }, nullptr, 999, false},
      {"count 0", [](auto& g) { g.count = 0; }, nullptr, 999, false},
      {"count at the limit", [](auto& g) { g.count = 10; }, nullptr, 999, false},
      {"count below the limit", [](auto& g) { g.count = 9; }, nullptr, 999, true},
      {"index at the published bound", [](auto& g) { g.index = 15; }, nullptr, 999, false},
      {"index at the record bound", [](auto& g) { g.index = 14; },
       [](auto& h) { h.record_bound = 14; }, 999, false},
      {"published word moved", nullptr, [](auto& h) { h.published_word = 98; }, 999, false},
      {"first stop", nullptr, [](auto& h) { h.stop_a = 1; }, 999, false},
      {"second stop", nullptr, [](auto& h) { h.stop_b = 1; }, 999, false},
  };
  for (const Case& c : cases) {
    auto holder = holder_with(c.holder_change);
    rtc::TailGrant grant{holder->current, 3, 4};
    if (c.grant_change) c.grant_change(grant);
    EXPECT_EQ(rtc::check_tail_grant(grant, *holder, c.now), c.expect) << c.name;
  }
}

}  // namespace
