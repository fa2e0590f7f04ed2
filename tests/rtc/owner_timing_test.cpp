// Owner timing: the slow-phase threshold and ring, saturating visit totals, the diagnostic
// switches, and the quota-stall diagnostic's publication spacing and denied-time accounting.
#include "rtc/owner_timing.hpp"

#include <gtest/gtest.h>

namespace {

class SetClock final : public common::ClockSource {
 public:
  std::uint64_t now = 0;
  int read(common::ClockId, timespec* out) override {
    out->tv_sec = static_cast<time_t>(now / 1'000'000'000);
    out->tv_nsec = static_cast<long>(now % 1'000'000'000);
    return 0;
  }
};

TEST(OwnerTiming, SlowPhases) {
  rtc::OwnerPhaseTiming t;
  SetClock clock;
  const auto phase_of = [&](std::uint64_t wall) {
    clock.now = 1'000'000'000 + wall;
    rtc::time_owner_phase(&t, rtc::OwnerPhase::Receive, 7, {true, 1'000'000'000, 10}, clock,
                          std::uint64_t{10});
  };
  phase_of(4'999'999);
  EXPECT_EQ(t.slow_held, 0u);
  phase_of(5'000'000);
  EXPECT_EQ(t.slow_held, 1u);
  EXPECT_EQ(t.slow[0].wall, 5'000'000u);
  EXPECT_EQ(t.slow[0].flag, 7);
  for (int i = 0; i < 31; ++i) phase_of(6'000'000);
  EXPECT_EQ(t.samples_overwritten, 0u);
  phase_of(7'000'000);  // the 33rd overwrites the first
  EXPECT_EQ(t.slow_held, 32u);
  EXPECT_EQ(t.samples_overwritten, 1u);
  EXPECT_EQ(t.slow[0].wall, 7'000'000u);
  const auto& p = t.phases[2];
  EXPECT_EQ(p.count, 34u);
  EXPECT_EQ(p.wall_max, 7'000'000u);
  // CPU above wall and a clock gone backwards are counted, never failing.
  clock.now = 1'000'000'100;
  rtc::time_owner_phase(&t, rtc::OwnerPhase::Idle, 0, {true, 1'000'000'000, 0}, clock,
                        std::uint64_t{500});
  EXPECT_EQ(t.cpu_above_wall, 1u);
  clock.now = 999;
  rtc::time_owner_phase(&t, rtc::OwnerPhase::Idle, 0, {true, 1'000'000'000, 0}, clock,
                        std::uint64_t{0});
  EXPECT_EQ(t.clocks_backwards, 1u);
  // Off, or not started: nothing.
  rtc::time_owner_phase(nullptr, rtc::OwnerPhase::Idle, 0, {true, 1, 1}, clock);
  rtc::time_owner_phase(&t, rtc::OwnerPhase::Step, 0, {}, clock);
  EXPECT_EQ(t.phases[0].count, 0u);
}

TEST(OwnerTiming, SwitchesAndTotals) {
  EXPECT_TRUE(rtc::diagnostic_switch_on("1"));
  for (const char* v : {"yes", "true", "01", "1 ", ""}) EXPECT_FALSE(rtc::diagnostic_switch_on(v));
  EXPECT_FALSE(rtc::diagnostic_switch_on(nullptr));
  rtc::VisitTiming a, b;
  a.claim = UINT64_MAX - 1;
  b.claim = 5;
  b.receive = 3;
  rtc::merge_visit_timing(a, b);
  EXPECT_EQ(a.claim, UINT64_MAX);
  EXPECT_EQ(a.receive, 3u);
  rtc::SourcePhaseTotals totals;
  b.start = rtc::stopwatch_now_ns();
  rtc::add_visit_to_totals(b, totals, 2, 1, false);
  rtc::add_visit_to_totals(b, totals, 1, 0, true);
  EXPECT_EQ(totals.timed_visits, 2u);
  EXPECT_EQ(totals.datagrams, 3u);
  EXPECT_EQ(totals.sums.claim, 10u);
  EXPECT_EQ(totals.maxima.claim, 5u);
  EXPECT_EQ(totals.end_flags, 1u);
}

TEST(OwnerTiming, QuotaStallPublication) {
  rtc::QuotaStallDiagnostic d;
  SetClock clock;
  const rtc::CreditDetail holder_a{{{1, 2, 3, 4, 5}}, 1540, 100};
  rtc::CreditDetail holder_b = holder_a;
  holder_b.holder.words[4] = 6;
  clock.now = 1'000'000'000;
  ASSERT_TRUE(rtc::observe_entry_credit(d, clock.now, 0, false, false, holder_a, clock));
  clock.now += 50'000'000;  // a second denial 50 ms later, same holder: not published
  EXPECT_FALSE(rtc::observe_entry_credit(d, clock.now, 0, false, false, holder_a, clock));
  clock.now += 10'000'000;  // a holder change publishes at once
  EXPECT_TRUE(rtc::observe_entry_credit(d, clock.now, 0, false, false, holder_b, clock));
  EXPECT_EQ(d.holder_changes, 2u);
  EXPECT_EQ(d.sites[0].denials, 3u);
  EXPECT_EQ(d.sites[0].denial_entries, 1u);
  // The denied period ended by a grant adds its length (entered at the first denial).
  clock.now += 200'000'000;
  EXPECT_TRUE(rtc::observe_entry_credit(d, clock.now, 0, false, true, holder_b, clock));
  EXPECT_EQ(d.sites[0].denied_sum, 260'000'000u);
  // Denied again, then ended by an error: no denied time, one leave to error.
  clock.now += 200'000'000;
  rtc::observe_entry_credit(d, clock.now, 0, false, false, holder_b, clock);
  clock.now += 200'000'000;
  rtc::observe_entry_credit(d, clock.now, 0, true, false, holder_b, clock);
  EXPECT_EQ(d.sites[0].denied_sum, 260'000'000u);
  EXPECT_EQ(d.sites[0].leaves_to_error, 1u);
  EXPECT_EQ(d.sites[0].errors, 1u);
  // A clock that reads before the last publish is counted and publishes nothing.
  clock.now = 5;
  EXPECT_FALSE(rtc::observe_entry_credit(d, 2'000'000'000, 1, false, false, holder_a, clock));
  EXPECT_EQ(d.clock_failures, 1u);
}

}  // namespace
