#include "logger/observer_clock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>

#include "logger/segment_fixtures.hpp"

namespace logger {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct EstimateCase {
  const char* name;
  std::uint64_t t;
  ClockAnchor before;
  ClockAnchor after;
};

// Anchors A and B 250 ms apart (midpoints 1,000,000,500 and 1,250,000,500), offsets drifting by
// `drift` nanoseconds.
EstimateCase drifting(const char* name, std::uint64_t t, std::int64_t drift) {
  return EstimateCase{
      name,
      t,
      {1000000000, 5000000000000, 1000001000, 7},
      {1250000000, static_cast<std::uint64_t>(5000250000000 + drift), 1250001000, 7}};
}

std::vector<EstimateCase> estimate_cases() {
  return {
      drifting("no drift, halfway", 1125000000, 0),
      drifting("tolerated drift", 1125000000, 1250000),
      drifting("one nanosecond too much drift", 1125000000, 1250001),
      drifting("negative tolerated drift", 1125000333, -1250000),
      drifting("negative drift too large", 1125000000, -1250001),
      drifting("odd distance truncated toward zero", 1000001000, -999999),
      drifting("at the after anchor", 1250000000, 1000),
      drifting("before the first anchor ends", 1000000999, 0),
      drifting("after the second anchor begins", 1250000001, 0),
      {"anchors whose midpoints coincide",
       1000001000,
       {1000000000, 7, 1000001000, 1},
       {1000001000, 7, 1000001000, 1}},
      {"anchors too far apart",
       1100000000,
       {1000000000, 7, 1000000000, 1},
       {1250000002, 250000009, 1250000002, 1}},
      {"an anchor wider than 1 ms",
       1100000000,
       {1000000000, 7, 1001000001, 1},
       {1200000000, 200000007, 1200000000, 1}},
      {"a zero real time",
       1100000000,
       {1000000000, 0, 1000000000, 1},
       {1200000000, 200000000, 1200000000, 1}},
      {"an estimate of the largest value",
       1000001000,
       {1000000000, kMax - 10, 1000000000, 1},
       {1000001000, kMax, 1000001000, 1}},
  };
}

TEST(ObserverClockEstimate, EqualsExactIntegerArithmeticOfPython) {
  if (!logger_fixtures::python_available()) GTEST_SKIP() << "python3 is not available";
  for (const EstimateCase& c : estimate_cases()) {
    const auto ours = observer_realtime_estimate(c.t, c.before, c.after);
    const test_support::ProgramOutput python = test_support::run_program(
        {"python3", logger_fixtures::script_path(), "estimate", std::to_string(c.t),
         std::to_string(c.before.monotonic_before_ns), std::to_string(c.before.realtime_ns),
         std::to_string(c.before.monotonic_after_ns), std::to_string(c.after.monotonic_before_ns),
         std::to_string(c.after.realtime_ns), std::to_string(c.after.monotonic_after_ns)});
    ASSERT_EQ(python.status, 0) << c.name;
    EXPECT_EQ(ours ? std::to_string(*ours) : "none", python.out) << c.name;
  }
}

TEST(ObserverClockEstimate, DriftToleranceOf250MsAnchors) {
  EXPECT_TRUE(observer_realtime_estimate(1125000000, drifting("", 0, 0).before,
                                         drifting("", 0, 1250000).after));
  EXPECT_FALSE(observer_realtime_estimate(1125000000, drifting("", 0, 0).before,
                                          drifting("", 0, 1250001).after));
  // Halfway between anchors without drift: the real time moves with the monotonic time.
  EXPECT_EQ(
      observer_realtime_estimate(1125000500, drifting("", 0, 0).before, drifting("", 0, 0).after),
      5000125000000u);
}

ObserverClock mapped_clock() {
  const EstimateCase c = drifting("", 0, 1000);
  ObserverClock clock{.version = 1,
                      .clock_session = std::string(32, 'a'),
                      .clock_epoch = 7,
                      .boot_id = "0123abcd-4567-89ef-0123-456789abcdef",
                      .monotonic_namespace = "time:[4026531834]",
                      .observer_monotonic_ns = 1125000000,
                      .host_realtime_estimate_ns = {},
                      .before = c.before,
                      .after = c.after,
                      .quality = std::string(kEstimatedQuality),
                      .absolute_uncertainty_ns = {},
                      .source_utc_ns = {},
                      .ptp_alignment_verified = false,
                      .reason = {}};
  clock.host_realtime_estimate_ns =
      observer_realtime_estimate(clock.observer_monotonic_ns, c.before, c.after);
  return clock;
}

ObserverClock unmapped_clock() {
  ObserverClock clock = mapped_clock();
  clock.quality = std::string(kUnmappedQuality);
  clock.before.reset();
  clock.after.reset();
  clock.host_realtime_estimate_ns.reset();
  clock.reason = "anchor_gap";
  clock.monotonic_namespace = "darwin:uptime_raw:v1";
  return clock;
}

struct ClockCase {
  const char* name;
  std::function<ObserverClock()> make;
  std::string_view error;  // empty: valid
};

TEST(ObserverClockCheck, RulesInOrder) {
  const auto with = [](ObserverClock (*base)(), std::function<void(ObserverClock&)> change) {
    return [base, change] {
      ObserverClock c = base();
      change(c);
      return c;
    };
  };
  const std::vector<ClockCase> cases = {
      {"a mapped clock", mapped_clock, ""},
      {"an unmapped clock", unmapped_clock, ""},
      {"no boot id or namespace",
       with(mapped_clock,
            [](auto& c) {
              c.boot_id.reset();
              c.monotonic_namespace.reset();
            }),
       ""},
      {"version 2", with(mapped_clock, [](auto& c) { c.version = 2; }),
       kObserverClockIdentityInvalid},
      {"an upper-case session",
       with(mapped_clock, [](auto& c) { c.clock_session = std::string(32, 'A'); }),
       kObserverClockIdentityInvalid},
      {"an upper-case boot id",
       with(mapped_clock, [](auto& c) { c.boot_id = "0123ABCD-4567-89ef-0123-456789abcdef"; }),
       kObserverClockIdentityInvalid},
      {"a boot id without hyphens",
       with(mapped_clock, [](auto& c) { c.boot_id = "0123abcd456789ef0123456789abcdef"; }),
       kObserverClockIdentityInvalid},
      {"a namespace without digits",
       with(mapped_clock, [](auto& c) { c.monotonic_namespace = "time:[]"; }),
       kObserverClockIdentityInvalid},
      {"a namespace of one digit",
       with(mapped_clock, [](auto& c) { c.monotonic_namespace = "time:[1]"; }), ""},
      {"a namespace with a letter",
       with(mapped_clock, [](auto& c) { c.monotonic_namespace = "time:[12a]"; }),
       kObserverClockIdentityInvalid},
      {"a namespace of 65 characters",
       with(mapped_clock,
            [](auto& c) { c.monotonic_namespace = "time:[" + std::string(58, '1') + "]"; }),
       kObserverClockIdentityInvalid},
      {"a namespace of 64 characters",
       with(mapped_clock,
            [](auto& c) { c.monotonic_namespace = "time:[" + std::string(57, '1') + "]"; }),
       ""},
      {"an uncertainty claim", with(mapped_clock, [](auto& c) { c.absolute_uncertainty_ns = 1; }),
       kObserverClockIdentityInvalid},
      {"a source time", with(mapped_clock, [](auto& c) { c.source_utc_ns = 1; }),
       kObserverClockIdentityInvalid},
      {"a PTP alignment claim",
       with(mapped_clock, [](auto& c) { c.ptp_alignment_verified = true; }),
       kObserverClockIdentityInvalid},
      {"unmapped with a before anchor",
       with(unmapped_clock, [](auto& c) { c.before = mapped_clock().before; }),
       kUnmappedObserverClockInvalid},
      {"unmapped with an estimate",
       with(unmapped_clock, [](auto& c) { c.host_realtime_estimate_ns = 5; }),
       kUnmappedObserverClockInvalid},
      {"unmapped without a reason", with(unmapped_clock, [](auto& c) { c.reason.reset(); }),
       kUnmappedObserverClockInvalid},
      {"unmapped for an unknown reason", with(unmapped_clock, [](auto& c) { c.reason = "busy"; }),
       kUnmappedObserverClockInvalid},
      {"mapped without the after anchor", with(mapped_clock, [](auto& c) { c.after.reset(); }),
       kMissingClockAnchors},
      {"an estimate one nanosecond off",
       with(mapped_clock, [](auto& c) { *c.host_realtime_estimate_ns += 1; }),
       kObserverClockEstimateInvalid},
      {"no estimate", with(mapped_clock, [](auto& c) { c.host_realtime_estimate_ns.reset(); }),
       kObserverClockEstimateInvalid},
      {"epoch 0",
       with(mapped_clock,
            [](auto& c) {
              c.clock_epoch = 0;
              c.before->clock_epoch = 0;
              c.after->clock_epoch = 0;
            }),
       kObserverClockEstimateInvalid},
      {"an anchor of another epoch", with(mapped_clock, [](auto& c) { c.after->clock_epoch = 8; }),
       kObserverClockEstimateInvalid},
      {"mapped with a reason", with(mapped_clock, [](auto& c) { c.reason = "anchor_gap"; }),
       kObserverClockEstimateInvalid},
      {"coinciding midpoints",
       with(mapped_clock,
            [](auto& c) {
              c.after = c.before;
              c.observer_monotonic_ns = c.before->monotonic_after_ns;
            }),
       kObserverClockEstimateInvalid},
      {"another quality", with(mapped_clock, [](auto& c) { c.quality = "ptp_verified"; }),
       kUnsupportedObserverTimingQuality},
  };
  for (const ClockCase& c : cases) {
    const auto result = validate_observer_clock(c.make());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(ObserverClockCheck, ThisHostsBootIdAndTimeNamespacePass) {
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  char link[128] = {};
  const ssize_t n = ::readlink("/proc/self/ns/time", link, sizeof link - 1);
  if (!std::getline(boot, boot_id) || n <= 0) GTEST_SKIP() << "no boot id or time namespace";
  ObserverClock clock = mapped_clock();
  clock.boot_id = boot_id;
  clock.monotonic_namespace = std::string(link, static_cast<std::size_t>(n));
  EXPECT_TRUE(validate_observer_clock(clock))
      << *clock.boot_id << " " << *clock.monotonic_namespace;
}

TEST(ObserverClockRecord, ReadsAndWritesItsFourteenMembers) {
  const ObserverClock clock = unmapped_clock();
  const std::string text = common::write_json_text(clock);
  EXPECT_EQ(text,
            R"({"version":1,"clock_session":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","clock_epoch":7,)"
            R"("boot_id":"0123abcd-4567-89ef-0123-456789abcdef",)"
            R"("monotonic_namespace":"darwin:uptime_raw:v1","observer_monotonic_ns":1125000000,)"
            R"("quality":"unmapped_source_utc_unverified","ptp_alignment_verified":false,)"
            R"("reason":"anchor_gap"})");
  const auto back = common::read_json_text<ObserverClock>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, clock);
}

}  // namespace
}  // namespace logger
