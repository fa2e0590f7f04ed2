// Owner timing: the slow-phase threshold and ring, saturating visit totals, the diagnostic
// switches, and the quota-stall diagnostic's publication spacing and denied-time accounting.
#include "rtc/owner_timing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

namespace {

// A span from `start` to `start + wall` on the uptime clock, with the given CPU readings.
void owner_span(rtc::OwnerTiming& t, SetClock& clock, std::uint64_t wall, std::uint64_t cpu_start,
                std::uint64_t cpu_end, rtc::OwnerPhase phase = rtc::OwnerPhase::Turn,
                std::uint8_t tag = 0) {
  clock.now = 2'000'000'000;
  const rtc::SpanStart s = rtc::start_span(t, clock, cpu_start);
  clock.now = 2'000'000'000 + wall;
  rtc::record_span(t, s, phase, tag, clock, cpu_end);
}

TEST(OwnerTimingLine, SpansOutliersAndCounters) {
  SetClock clock;
  rtc::OwnerTiming t;
  t.enabled = true;
  // The threshold is inclusive.
  owner_span(t, clock, 4'999'999, 0, 1);
  EXPECT_EQ(t.retained_outliers, 0u);
  owner_span(t, clock, 5'000'000, 0, 1, rtc::OwnerPhase::Command, 1);
  ASSERT_EQ(t.retained_outliers, 1u);
  EXPECT_EQ(t.outliers[0]->command_tag, 1);
  EXPECT_EQ(t.outliers[0]->phase, rtc::OwnerPhase::Command);
  // The 33rd outlier overwrites the oldest; the copy lists the 32 latest oldest first.
  for (std::uint64_t i = 0; i < 32; ++i) owner_span(t, clock, 6'000'000 + i, 0, 1);
  EXPECT_EQ(t.retained_outliers, 32u);
  EXPECT_EQ(t.overwritten_outliers, 1u);
  const rtc::OwnerTiming copy = rtc::copy_owner_timing(t);
  for (std::size_t k = 0; k < 32; ++k) EXPECT_EQ(copy.outliers[k]->wall_ns, 6'000'000 + k) << k;
  // CPU above wall is counted and still added; a reversed reading changes nothing else.
  const rtc::PhaseTiming before = t.phases[2];
  owner_span(t, clock, 100, 0, 500);
  EXPECT_EQ(t.cpu_exceeds_wall_samples, 1u);
  EXPECT_EQ(t.phases[2].calls, before.calls + 1);
  EXPECT_EQ(t.phases[2].thread_cpu_ns, before.thread_cpu_ns + 500);
  const rtc::OwnerTiming settled = t;
  owner_span(t, clock, 100, 50, 10);
  EXPECT_EQ(t.reversed_clock_samples, 1u);
  t.reversed_clock_samples = 0;
  EXPECT_EQ(t.phases, settled.phases);
  EXPECT_EQ(t.outliers, settled.outliers);
  // Saturation is counted per update.
  t.phases[3].wall_ns = UINT64_MAX - 1;
  owner_span(t, clock, 10, 0, 1, rtc::OwnerPhase::Idle);
  EXPECT_EQ(t.phases[3].wall_ns, UINT64_MAX);
  EXPECT_EQ(t.saturated_updates, 1u);
  // Off: no reading, nothing recorded.
  rtc::OwnerTiming off;
  owner_span(off, clock, 9'000'000, 0, 1);
  EXPECT_EQ(off.phases[2].calls, 0u);
  EXPECT_EQ(off.clock_errors, 0u);
}

TEST(OwnerTimingLine, JsonTextParsesWithFourPhasesAndThirtyTwoOutliers) {
  SetClock clock;
  rtc::OwnerTiming t;
  t.enabled = true;
  std::string nulls = "\"outliers\":[null";
  for (int i = 1; i < 32; ++i) nulls += ",null";
  EXPECT_NE(rtc::write_owner_timing(t).find(nulls + "],"), std::string::npos)
      << rtc::write_owner_timing(t);
  owner_span(t, clock, 7'000'000, 10, 20, rtc::OwnerPhase::Command, 2);
  const std::string text = rtc::write_owner_timing(rtc::copy_owner_timing(t));
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
  EXPECT_TRUE(text.starts_with("{\"phases\":[{\"calls\":0,\"wall_ns\":0,"));
  EXPECT_NE(text.find("{\"phase\":\"Command\",\"command_tag\":2,\"start_monotonic_ns\":2000000000,"
                      "\"end_monotonic_ns\":2007000000,\"wall_ns\":7000000,\"thread_cpu_ns\":10}"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(
      "\"retained_outliers\":1,\"overwritten_outliers\":0,\"clock_errors\":0,"
      "\"reversed_clock_samples\":0,\"cpu_exceeds_wall_samples\":0,\"saturated_updates\":0,"
      "\"threshold_ns\":5000000}"))
      << text;
  const std::string line = rtc::owner_timing_line(3, t);
  EXPECT_TRUE(line.starts_with("RTC_OWNER_TIMING worker=3 timing={"));
  EXPECT_TRUE(line.ends_with("}\n"));
  // The peer: python3's json reads it with 4 phases and 32 outliers.
  const std::string script =
      "python3 -c 'import json,sys; d=json.loads(sys.stdin.read()); "
      "print(len(d[\"phases\"]), len(d[\"outliers\"]), d[\"outliers\"][0][\"phase\"])'";
  FILE* p = ::popen(("printf '%s' '" + text + "' | " + script).c_str(), "r");
  if (p == nullptr) GTEST_SKIP() << "no shell";
  char out[64] = {};
  const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
  const int status = ::pclose(p);
  if (status != 0) GTEST_SKIP() << "python3 unavailable";
  EXPECT_EQ(std::string(out, n), "4 32 Command\n");
}

}  // namespace
