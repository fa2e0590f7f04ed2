// The recorder's clock evidence: bracket validity at its edges, the bracket against a window and
// floor, the clock domain texts, the stored occurrence clock against its window, and the wire
// names of the reason codes.
#include "logger/clock_read.hpp"

#include <gtest/gtest.h>

namespace logger {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

ClockRead test_bracket(std::uint64_t mono_span, std::uint64_t boot_span,
                  std::uint64_t uptime = 5'000'000'000, std::uint64_t boot_lead = 1'000'000'000) {
  return ClockRead{uptime, uptime + boot_lead, 1'800'000'000'000 * kMs,
                   uptime + boot_lead + boot_span, uptime + mono_span};
}

TEST(ClockRead, BracketValidity) {
  struct Case {
    const char* name;
    ClockRead read;
    bool valid;
  };
  ClockRead zero_utc = test_bracket(10, 10);
  zero_utc.realtime_ns = 0;
  ClockRead boot_behind = test_bracket(10, 10, 5'000'000'000, 0);
  boot_behind.boottime_before_ns -= 1;
  boot_behind.boottime_after_ns -= 1;
  // In the first 2 ms of uptime the after readings may cross by any amount.
  ClockRead early{1'000, 1'000, 1, 1'000, 1'500'000};
  const Case cases[] = {
      {"short brackets", test_bracket(10, 10), true},
      {"brackets of exactly 2,000,000 ns", test_bracket(2'000'000, 2'000'000), true},
      {"uptime bracket of 2,000,001 ns", test_bracket(2'000'001, 10), false},
      {"boot bracket of 2,000,001 ns", test_bracket(10, 2'000'001), false},
      {"UTC zero", zero_utc, false},
      {"boot clock behind the uptime clock", boot_behind, false},
      {"within the first 2 ms of uptime", early, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_clock_bracket(c.read), c.valid);
  }
}

TEST(ClockRead, AgainstAWindow) {
  const ClockRead now = test_bracket(10, 10);
  const std::uint64_t utc = now.realtime_ns / kMs;
  struct Case {
    const char* name;
    std::uint64_t start, end, floor;
    std::uint8_t reason;
  };
  const Case cases[] = {
      {"inside", utc - 1, utc + 1, utc, 255},
      {"at the start", utc, utc + 1, 0, 255},
      {"at the end", utc - 1, utc, 0, 13},
      {"floor one above", utc - 1, utc + 1, utc + 1, 15},
      {"start 0", 0, utc + 1, 0, 14},
      {"end at the last millisecond", utc, 253'402'300'799'999, 0, 255},
      {"end one past it", utc, 253'402'300'800'000, 0, 14},
      {"floor one past it", utc, utc + 1, 253'402'300'800'000, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_clock_read_bracket(now, c.start, c.end, c.floor), c.reason);
  }
  ClockRead wide = now;
  wide.monotonic_after_ns += 2'000'000;
  EXPECT_EQ(check_clock_read_bracket(wide, utc - 1, utc + 1, 0), 3);
}

TEST(ClockRead, ClockDomains) {
  ClockDomain observed{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                       ClockDomainProfile::ObservedKernelClockDomain, std::nullopt,
                       "time:[4026531834]"};
  EXPECT_EQ(check_clock_domain(observed), 255);
  for (const char* refused : {"time:[]", "time:[40265x1834]", "time:4026531834", "time:[1"}) {
    SCOPED_TRACE(refused);
    ClockDomain d = observed;
    d.time_namespace = refused;
    EXPECT_EQ(check_clock_domain(d), 3);
  }
  ClockDomain upper = observed;
  upper.boot_id[0] = 'F';
  EXPECT_EQ(check_clock_domain(upper), 3);

  ClockDomain fixed{observed.boot_id, ClockDomainProfile::FixedEnvironmentSameLauncher,
                    ClockLauncher{7, 8, 0, 9, std::string(64, 'a'), std::string(64, 'b')},
                    std::nullopt};
  EXPECT_EQ(check_clock_domain(fixed), 255);
  fixed.time_namespace = "time:[1]";
  EXPECT_EQ(check_clock_domain(fixed), 3);
}

TEST(ClockRead, OccurrenceClock) {
  const std::uint64_t start = 1'800'000'000'000;
  const std::uint64_t end = start + 60'000;
  OccurrenceClock clock;
  clock.current_process = {4242, 777};
  clock.evidence.anchor = test_bracket(10, 10);
  clock.evidence.anchor.realtime_ns = start * kMs + 5;
  clock.evidence.not_after_boottime_ns =
      clock.evidence.anchor.boottime_before_ns + (end * kMs - clock.evidence.anchor.realtime_ns);
  EXPECT_EQ(check_occurrence_clock(clock, start, end), 255);

  OccurrenceClock off = clock;
  off.evidence.not_after_boottime_ns += 1;
  EXPECT_EQ(check_occurrence_clock(off, start, end), 2);
  EXPECT_EQ(check_occurrence_clock(clock, start + 1, end), 13);
  EXPECT_EQ(check_occurrence_clock(clock, start, UINT64_MAX / 1000), 13);
  OccurrenceClock no_process = clock;
  no_process.current_process.start_ticks = 0;
  EXPECT_EQ(check_occurrence_clock(no_process, start, end), 14);
  OccurrenceClock qualified = clock;
  qualified.evidence.kind = DeadlineEvidenceKind::RestartQualified;
  qualified.evidence.domain =
      ClockDomain{"bad", ClockDomainProfile::ObservedKernelClockDomain, std::nullopt, "time:[1]"};
  EXPECT_EQ(check_occurrence_clock(qualified, start, end), 3);
}

TEST(ClockRead, ReasonNames) {
  EXPECT_EQ(restart_reason_name(0), "restart_other_boot");
  EXPECT_EQ(restart_reason_name(2), "restart_state_mismatch");
  EXPECT_EQ(restart_reason_name(9), "restart_active_writer");
  EXPECT_EQ(restart_reason_name(10), std::nullopt);
  EXPECT_EQ(restart_reason_name(11), "restart_root_changed");
  EXPECT_EQ(restart_reason_name(14), "schedule_history_invalid");
  EXPECT_EQ(restart_reason_name(16), "operator_disabled");
  EXPECT_EQ(restart_reason_name(17), "occurrences_cancelled");
  EXPECT_EQ(restart_reason_name(18), std::nullopt);
  EXPECT_EQ(restart_reason_name(255), std::nullopt);
}

}  // namespace
}  // namespace logger
