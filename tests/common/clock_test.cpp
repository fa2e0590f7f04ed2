#include "common/clock.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using common::ClockId;
using common::ClockSampleFailure;
using common::HostClockSample;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

struct Reading {
  int rc = 0;
  timespec ts{};
};

Reading ok_ns(std::uint64_t ns) {
  return {0,
          timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
}

// Hands out scripted readings in order and records which clocks were asked for.
class ScriptedClockSource final : public common::ClockSource {
 public:
  explicit ScriptedClockSource(std::vector<Reading> script)
      : script_(script.begin(), script.end()) {}

  int read(ClockId clock, timespec* out) override {
    calls.push_back(clock);
    if (script_.empty()) {
      ADD_FAILURE() << "clock read past the end of the script";
      return -1;
    }
    Reading r = script_.front();
    script_.pop_front();
    *out = r.ts;
    return r.rc;
  }

  std::vector<ClockId> calls;

 private:
  std::deque<Reading> script_;
};

TEST(ClockValidation, ReadingTable) {
  struct Case {
    const char* what;
    int rc;
    time_t sec;
    long nsec;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"zero", 0, 0, 0, 0},
      {"plain", 0, 12, 345, 12'000'000'345},
      {"largest nanoseconds", 0, 1, 999'999'999, 1'999'999'999},
      {"failed call", -1, 1, 0, std::nullopt},
      {"failed call with zero reading", -1, 0, 0, std::nullopt},
      {"nanoseconds of a full second", 0, 1, 1'000'000'000, std::nullopt},
      {"negative nanoseconds", 0, 1, -1, std::nullopt},
      {"negative seconds", 0, -1, 0, std::nullopt},
      {"largest value", 0, 18'446'744'073, 709'551'615, kU64Max},
      {"sum overflows", 0, 18'446'744'073, 709'551'616, std::nullopt},
      {"product overflows", 0, 18'446'744'074, 0, std::nullopt},
      {"largest seconds", 0, std::numeric_limits<time_t>::max(), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::validated_clock_ns(c.rc, timespec{c.sec, c.nsec}), c.expected) << c.what;
  }
}

// A sample that holds together: both brackets 500 us wide, monotonic ahead of uptime by the
// time slept.
HostClockSample good_sample() {
  return {.uptime_before_ns = 1'000'000'000,
          .monotonic_before_ns = 5'000'000'000,
          .wall_ns = 1'700'000'000'000'000'000,
          .monotonic_after_ns = 5'000'500'000,
          .uptime_after_ns = 1'000'500'000};
}

TEST(ClockValidation, BracketTable) {
  struct Case {
    const char* what;
    void (*change)(HostClockSample&);
    bool accepted;
  };
  const Case cases[] = {
      {"as taken", [](HostClockSample&) {}, true},
      {"uptime bracket 2,000,000 ns",
       [](HostClockSample& s) { s.uptime_after_ns = s.uptime_before_ns + 2'000'000; }, true},
      {"uptime bracket 2,000,001 ns",
       [](HostClockSample& s) { s.uptime_after_ns = s.uptime_before_ns + 2'000'001; }, false},
      {"uptime goes back", [](HostClockSample& s) { s.uptime_after_ns = s.uptime_before_ns - 1; },
       false},
      {"uptime bracket empty", [](HostClockSample& s) { s.uptime_after_ns = s.uptime_before_ns; },
       true},
      {"monotonic bracket 2,000,000 ns",
       [](HostClockSample& s) { s.monotonic_after_ns = s.monotonic_before_ns + 2'000'000; }, true},
      {"monotonic bracket 2,000,001 ns",
       [](HostClockSample& s) { s.monotonic_after_ns = s.monotonic_before_ns + 2'000'001; }, false},
      {"monotonic goes back",
       [](HostClockSample& s) { s.monotonic_after_ns = s.monotonic_before_ns - 1; }, false},
      {"uptime ahead of monotonic",
       [](HostClockSample& s) {
         s.uptime_before_ns = s.monotonic_before_ns + 1;
         s.uptime_after_ns = s.uptime_before_ns + 100;
       },
       false},
      {"uptime equal to monotonic",
       [](HostClockSample& s) {
         s.uptime_before_ns = s.monotonic_before_ns;
         s.uptime_after_ns = s.monotonic_after_ns;
       },
       true},
      {"wall zero", [](HostClockSample& s) { s.wall_ns = 0; }, false},
      {"uptime zero",
       [](HostClockSample& s) {
         s.uptime_before_ns = 0;
         s.uptime_after_ns = 0;
       },
       false},
      {"monotonic zero",
       [](HostClockSample& s) {
         s.uptime_before_ns = 0;
         s.monotonic_before_ns = 0;
       },
       false},
      {"tiny readings (saturating floor)",
       [](HostClockSample& s) {
         s = {1, 1, 1, 1, 1};
       },
       true},
      {"readings near the top of the range",
       [](HostClockSample& s) {
         s = {kU64Max - 5, kU64Max - 5, 1, kU64Max, kU64Max};
       },
       true},
  };
  for (const Case& c : cases) {
    HostClockSample s = good_sample();
    c.change(s);
    EXPECT_EQ(common::is_qualified_host_clock_sample(s), c.accepted) << c.what;
  }
}

TEST(ClockSampling, ReadsFiveClocksInOrder) {
  HostClockSample want = good_sample();
  ScriptedClockSource source({ok_ns(want.uptime_before_ns), ok_ns(want.monotonic_before_ns),
                              ok_ns(want.wall_ns), ok_ns(want.monotonic_after_ns),
                              ok_ns(want.uptime_after_ns)});
  auto got = common::sample_host_clocks(source);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->uptime_before_ns, want.uptime_before_ns);
  EXPECT_EQ(got->monotonic_before_ns, want.monotonic_before_ns);
  EXPECT_EQ(got->wall_ns, want.wall_ns);
  EXPECT_EQ(got->monotonic_after_ns, want.monotonic_after_ns);
  EXPECT_EQ(got->uptime_after_ns, want.uptime_after_ns);
  EXPECT_EQ(source.calls, (std::vector<ClockId>{ClockId::Uptime, ClockId::Monotonic, ClockId::Wall,
                                                ClockId::Monotonic, ClockId::Uptime}));
}

TEST(ClockSampling, FirstFailedReadingStopsTheSample) {
  const Reading failures[] = {
      {-1, timespec{1, 0}},
      {0, timespec{1, 1'000'000'000}},
      {0, timespec{-1, 0}},
  };
  HostClockSample s = good_sample();
  const std::uint64_t values[] = {s.uptime_before_ns, s.monotonic_before_ns, s.wall_ns,
                                  s.monotonic_after_ns, s.uptime_after_ns};
  for (const Reading& failure : failures) {
    for (std::size_t failing = 0; failing < 5; ++failing) {
      std::vector<Reading> script;
      for (std::size_t i = 0; i < failing; ++i) script.push_back(ok_ns(values[i]));
      script.push_back(failure);
      ScriptedClockSource source(script);
      auto got = common::sample_host_clocks(source);
      ASSERT_FALSE(got.has_value()) << "reading " << failing;
      EXPECT_EQ(got.error(), ClockSampleFailure::RestartClockUnqualified);
      EXPECT_EQ(source.calls.size(), failing + 1) << "reading " << failing;
    }
  }
}

TEST(ClockSampling, UnqualifiedSampleIsRefused) {
  HostClockSample s = good_sample();
  ScriptedClockSource source({ok_ns(s.uptime_before_ns), ok_ns(s.monotonic_before_ns), ok_ns(0),
                              ok_ns(s.monotonic_after_ns), ok_ns(s.uptime_after_ns)});
  auto got = common::sample_host_clocks(source);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ClockSampleFailure::RestartClockUnqualified);
  EXPECT_EQ(source.calls.size(), 5u);
}

TEST(ClockPair, ReadsUptimeThenMonotonic) {
  ScriptedClockSource source({ok_ns(10), ok_ns(20)});
  auto pair = common::read_raw_clock_pair(source);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->uptime_ns, 10u);
  EXPECT_EQ(pair->monotonic_ns, 20u);
  EXPECT_EQ(source.calls, (std::vector<ClockId>{ClockId::Uptime, ClockId::Monotonic}));
}

TEST(ClockPair, FailedReadingsAreRefused) {
  const Reading bad{0, timespec{1, 1'000'000'000}};
  {
    ScriptedClockSource source({bad});
    EXPECT_FALSE(common::read_raw_clock_pair(source).has_value());
    EXPECT_EQ(source.calls, (std::vector<ClockId>{ClockId::Uptime}));
  }
  {
    ScriptedClockSource source({ok_ns(10), bad});
    EXPECT_FALSE(common::read_raw_clock_pair(source).has_value());
    EXPECT_EQ(source.calls.size(), 2u);
  }
  {
    ScriptedClockSource source({bad});
    EXPECT_FALSE(common::uptime_raw_ns(source).has_value());
  }
  {
    ScriptedClockSource source({ok_ns(42)});
    EXPECT_EQ(common::uptime_raw_ns(source), 42u);
    EXPECT_EQ(source.calls, (std::vector<ClockId>{ClockId::Uptime}));
  }
}

TEST(ClockSystem, UsesTheSleepAwareLinuxClocks) {
  // CLOCK_MONOTONIC_RAW would drift against CLOCK_BOOTTIME under NTP and fake a sleep.
  EXPECT_EQ(common::system_clock_id(ClockId::Uptime), CLOCK_MONOTONIC);
  EXPECT_EQ(common::system_clock_id(ClockId::Monotonic), CLOCK_BOOTTIME);
  EXPECT_EQ(common::system_clock_id(ClockId::Wall), CLOCK_REALTIME);
}

TEST(ClockSystem, RealReadingsHoldTogether) {
  auto before = common::uptime_raw_ns();
  std::uint64_t now = common::uptime_raw_now_ns();
  auto after = common::uptime_raw_ns();
  ASSERT_TRUE(before && after);
  EXPECT_LE(*before, now);
  EXPECT_LE(now, *after);

  auto pair = common::read_raw_clock_pair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_GT(pair->uptime_ns, 0u);
  EXPECT_GE(pair->monotonic_ns, pair->uptime_ns);

  // A preemption between the five reads can widen a bracket past 2 ms; one of a few tries
  // must qualify on any working host.
  bool sampled = false;
  for (int attempt = 0; attempt < 20 && !sampled; ++attempt)
    sampled = common::sample_host_clocks().has_value();
  EXPECT_TRUE(sampled);
}

}  // namespace
