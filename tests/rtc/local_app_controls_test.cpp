// The control byte reservation rule: refusals before counting, the ceiling exactly reached and
// one byte over, wrap-around, the sticky fault, release past the usage, and two threads racing
// for the last bytes.
#include "rtc/local_app_controls.hpp"

#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "model/actions.hpp"
#include "model/native.hpp"
#include "support/model_fixtures.hpp"

namespace rtc {
namespace {

constexpr std::uint64_t kControlTestMax = std::numeric_limits<std::uint64_t>::max();

struct ControlBudgets {
  std::shared_ptr<ControlBacking> backing = std::make_shared<ControlBacking>();
  std::shared_ptr<RecorderControlBudget> budget;
  explicit ControlBudgets(std::uint64_t ceiling)
      : budget(std::make_shared<RecorderControlBudget>(ceiling)) {}
};

TEST(RtcControlBudget, RefusedBeforeCounting) {
  ControlBudgets b(100);
  EXPECT_EQ(reserve_recorder_control(b.backing, b.budget, 0).error(),
            "empty original control reservation");
  EXPECT_EQ(reserve_recorder_control(nullptr, b.budget, 1).error(),
            "original Recorder controls absent");
  EXPECT_EQ(b.backing->mutations.load(), 0u);
  EXPECT_EQ(b.backing->in_flight.load(), 0u);
  EXPECT_EQ(b.budget->used.load(), 0u);
}

TEST(RtcControlBudget, CeilingEdges) {
  ControlBudgets b(100);
  b.budget->used.store(40);
  // Exactly at the ceiling is granted, one byte more is over budget with its figures.
  auto over = reserve_control_bytes(b.backing, b.budget, 61);
  ASSERT_TRUE(over.has_value());
  const auto* figures = std::get_if<ControlOverBudget>(&*over);
  ASSERT_NE(figures, nullptr);
  EXPECT_EQ(figures->requested, 61u);
  EXPECT_EQ(figures->ceiling, 100u);
  EXPECT_EQ(figures->used, 40u);
  EXPECT_EQ(b.budget->used.load(), 40u);
  EXPECT_EQ(b.backing->mutations.load(), 1u);  // over budget still ends its mutation
  EXPECT_EQ(b.backing->in_flight.load(), 0u);

  auto exact = reserve_control_budget(b.backing, b.budget, 60);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->bytes(), 60u);
  EXPECT_EQ(b.budget->used.load(), 100u);
  EXPECT_EQ(b.backing->total_reserved.load(), 60u);
  // The named refusal of the logger ceiling.
  EXPECT_EQ(reserve_control_budget(b.backing, b.budget, 1).error(),
            "original logger byte ceiling exhausted");
  exact->release();
  EXPECT_EQ(b.budget->used.load(), 40u);
  EXPECT_EQ(b.backing->total_reserved.load(), 60u);  // cumulative, never shrinks
}

TEST(RtcControlBudget, RefusalLine) {
  EXPECT_EQ(logger_budget_refusal_line("src/x.cpp", 12, 61, 40, 100),
            "logger_budget_refusal site=src/x.cpp:12 requested=61 sampled_used=40 "
            "sampled_limit=100");
}

TEST(RtcControlBudget, OverflowsAndTheStickyFault) {
  ControlBudgets wraps(kControlTestMax);
  wraps.budget->used.store(10);
  EXPECT_EQ(reserve_recorder_control(wraps.backing, wraps.budget, kControlTestMax - 5).error(),
            "control budget arithmetic overflow");
  EXPECT_EQ(wraps.budget->used.load(), 10u);
  EXPECT_FALSE(wraps.backing->fault.load());

  ControlBudgets total(kControlTestMax);
  total.backing->total_reserved.store(kControlTestMax);
  EXPECT_EQ(reserve_recorder_control(total.backing, total.budget, 1).error(),
            "control byte overflow");
  EXPECT_EQ(total.budget->used.load(), 0u);  // the ceiling bytes came back
  EXPECT_TRUE(total.backing->fault.load());
  EXPECT_EQ(reserve_recorder_control(total.backing, total.budget, 1).error(),
            "control backing fault");

  ControlBudgets in_flight(100);
  in_flight.backing->in_flight.store(kControlTestMax);
  EXPECT_EQ(reserve_recorder_control(in_flight.backing, in_flight.budget, 1).error(),
            "control mutation count exhausted");
  EXPECT_TRUE(in_flight.backing->fault.load());
  EXPECT_EQ(in_flight.backing->mutations.load(), 0u);  // no exit for a refused entry

  ControlBudgets saturated(100);
  saturated.backing->mutations.store(kControlTestMax);
  auto granted = reserve_recorder_control(saturated.backing, saturated.budget, 1);
  EXPECT_TRUE(granted.has_value());
  EXPECT_TRUE(saturated.backing->fault.load());  // the exit found the count at its end
}

TEST(RtcControlBudget, ReleaseLargerThanUsageSetsTheFault) {
  ControlBudgets b(100);
  auto r = reserve_recorder_control(b.backing, b.budget, 30);
  ASSERT_TRUE(r.has_value());
  b.budget->used.store(10);  // someone else's bookkeeping went wrong
  r->release();
  EXPECT_EQ(b.budget->used.load(), 10u);
  EXPECT_TRUE(b.backing->fault.load());
}

TEST(RtcControlBudget, RaceForTheLastBytes) {
  for (int round = 0; round < 50; ++round) {
    ControlBudgets b(100);
    b.budget->used.store(60);
    // Each racer keeps what it got until both are joined.
    std::optional<ControlAdmission> results[2];
    auto racer = [&](int i) {
      auto r = reserve_control_bytes(b.backing, b.budget, 40);
      if (r) results[i] = std::move(*r);
    };
    std::thread a(racer, 0), c(racer, 1);
    a.join();
    c.join();
    int granted = 0, over = 0;
    for (auto& r : results) {
      ASSERT_TRUE(r.has_value());
      if (std::holds_alternative<ControlReservation>(*r)) ++granted;
      if (const auto* figures = std::get_if<ControlOverBudget>(&*r)) {
        ++over;
        EXPECT_GE(figures->used, 60u);
      }
    }
    EXPECT_EQ(granted, 1);
    EXPECT_EQ(over, 1);
    EXPECT_EQ(b.budget->used.load(), 100u);
    EXPECT_EQ(b.backing->in_flight.load(), 0u);
    EXPECT_EQ(b.backing->mutations.load(), 2u);
  }
}

TEST(RtcMaintenanceMute, BoundsComeBeforeTheSearchAndUnmuteAlwaysAnswers) {
  model::StatusModel m = test_support::model_with({test_support::native_source("a")});
  model::AlarmDetector& silence = m.native_sources.at("a").silence_detectors[0];
  const auto generation = silence.occurrence.generation;
  struct Case {
    const char* what;
    const char* alarm;
    std::uint64_t duration;
    std::uint64_t now;
    const char* refusal;
  };
  const Case refusals[] = {
      {"one ns over seven days, unknown alarm", "a:nope", model::kMaxMuteNs + 1, 5,
       "maintenance mute may not exceed seven days"},
      {"expiry wraps, unknown alarm", "a:nope", 10, ~std::uint64_t{0} - 5, "mute expiry overflow"},
      {"unknown alarm", "a:nope", 10, 5, "unknown alarm ID"},
  };
  for (const Case& c : refusals) {
    auto refused = set_maintenance_mute(m, c.alarm, c.duration, "", c.now);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error(), c.refusal) << c.what;
  }
  EXPECT_EQ(silence.occurrence.generation, generation) << "refusals change nothing";

  // Lifting a mute that was never set still answers its event.
  auto unmuted = set_maintenance_mute(m, "a:silence:1", 0, "", 100);
  ASSERT_TRUE(unmuted.has_value()) << unmuted.error();
  EXPECT_EQ(unmuted->kind, "unmute");
  EXPECT_EQ(unmuted->message, "maintenance mute updated; detector state unchanged");

  auto week = set_maintenance_mute(m, "a:silence:1", model::kMaxMuteNs, "2030-01-08T00:00:00Z", 100);
  ASSERT_TRUE(week.has_value()) << week.error();
  EXPECT_EQ(week->kind, "mute");
  EXPECT_EQ(silence.mute_until, 100 + model::kMaxMuteNs);
}

}  // namespace
}  // namespace rtc
