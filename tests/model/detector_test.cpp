#include "model/detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "support/model_fixtures.hpp"

namespace model {
namespace {

using test_support::event_lines;

AlarmDetector inactive_silence(std::shared_ptr<OccurrenceCounter> counter) {
  return new_detector("s:silence:1", AlarmKind::Silence, 1, DetectorState::Inactive,
                      std::move(counter));
}

// One hold window of the scenarios: start stamp in ms, whether the tested condition is met.
struct Step {
  std::uint64_t start_ms;
  bool raise_met;
  bool clear_met;
};

struct HoldScenario {
  const char* name;
  std::uint64_t raise_hold_ms;
  std::uint64_t clear_hold_ms;
  std::vector<Step> steps;
  std::vector<std::string> expected;
};

std::vector<std::string> run_hold_scenario(const HoldScenario& scenario) {
  AlarmDetector d = inactive_silence(test_support::run_counter());
  std::vector<Event> events;
  for (const Step& step : scenario.steps) {
    const std::uint64_t start = step.start_ms * 1'000'000;
    apply_hold_window(d, "s",
                      HoldWindow{.raise_hold_ns = scenario.raise_hold_ms * 1'000'000,
                                 .clear_hold_ns = scenario.clear_hold_ms * 1'000'000,
                                 .window_start_ns = start,
                                 .window_end_ns = start + 100'000'000,
                                 .raise_met = step.raise_met,
                                 .clear_met = step.clear_met},
                      start + 100'000'000, events);
  }
  return event_lines(events);
}

TEST(AlarmHold, ScenarioTable) {
  const std::string id = "s:silence:1";
  const auto line = [&](std::string state, std::string previous, std::string message) {
    return "silence " + state + "<-" + previous + " " + id + ": " + message;
  };
  const std::vector<HoldScenario> scenarios{
      {"three met windows raise a 300 ms hold on the third",
       300,
       200,
       {{0, true, false}, {100, true, false}, {200, true, false}},
       {line("pending_raise", "inactive", "valid audio threshold hold started"),
        line("active", "pending_raise", "threshold hold satisfied by valid audio")}},
      {"a 50 ms stamp gap keeps the span at 250 ms until a fourth window",
       300,
       200,
       {{0, true, false}, {100, true, false}, {150, true, false}, {250, true, false}},
       {line("pending_raise", "inactive", "valid audio threshold hold started"),
        line("active", "pending_raise", "threshold hold satisfied by valid audio")}},
      {"a 100 ms hold raises in one window with one event",
       100,
       100,
       {{0, true, false}},
       {line("active", "inactive", "threshold hold satisfied by valid audio")}},
      {"a window failing the raise condition while pending interrupts; while inactive nothing",
       300,
       200,
       {{0, true, false}, {100, false, false}, {200, false, false}},
       {line("pending_raise", "inactive", "valid audio threshold hold started"),
        line("inactive", "pending_raise", "continuous threshold hold interrupted")}},
      {"recovery: started, interrupted back to active, then satisfied",
       100,
       200,
       {{0, true, false},
        {100, false, true},
        {200, false, false},
        {300, false, true},
        {400, false, true}},
       {line("active", "inactive", "threshold hold satisfied by valid audio"),
        line("pending_clear", "active", "valid audio recovery hold started"),
        line("active", "pending_clear", "continuous threshold hold interrupted"),
        line("pending_clear", "active", "valid audio recovery hold started"),
        line("inactive", "pending_clear", "recovery hold satisfied by valid audio")}},
      {"an active detector whose clear condition fails stays without an event",
       100,
       200,
       {{0, true, false}, {100, false, false}, {200, false, false}},
       {line("active", "inactive", "threshold hold satisfied by valid audio")}},
  };
  for (const HoldScenario& scenario : scenarios) {
    EXPECT_EQ(run_hold_scenario(scenario), scenario.expected) << scenario.name;
  }
}

TEST(AlarmHold, DisabledDetectorIgnoresWindowsAndStaysUnobserved) {
  AlarmDetector d = new_detector("s:silence:1", AlarmKind::Silence, 1, DetectorState::Disabled,
                                 test_support::run_counter());
  std::vector<Event> events;
  for (std::uint64_t i = 0; i < 5; ++i) {
    apply_hold_window(d, "s",
                      {.raise_hold_ns = 100'000'000,
                       .window_start_ns = i * 100'000'000,
                       .window_end_ns = (i + 1) * 100'000'000,
                       .raise_met = true},
                      0, events);
  }
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(d.observed);
  EXPECT_EQ(d.state, DetectorState::Disabled);
}

TEST(AlarmState, EventFieldsOccurrenceAndAcknowledgement) {
  auto counter = test_support::run_counter(9);
  AlarmDetector d = inactive_silence(counter);
  std::vector<Event> events;
  set_detector_state(d, "s", DetectorState::Inactive, 1, "same", events);
  EXPECT_TRUE(events.empty()) << "setting the current state again yields nothing";

  set_detector_state(d, "s", DetectorState::Active, 5, "raised", events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(notifications::alarm_event_text(events[0]),
            R"({"source_id":"s","alarm_id":"s:silence:1","kind":"silence","channel":1,)"
            R"("state":"active","previous_state":"inactive","message":"raised","monotonic_ns":5})");
  ASSERT_TRUE(d.occurrence.raised());
  EXPECT_EQ(d.occurrence.sequence, 1u);
  EXPECT_EQ(d.occurrence.generation, 1u);
  EXPECT_EQ(d.occurrence.run_identity, counter->run_identity());

  // Acknowledged survives active <-> pending_clear and keeps the occurrence.
  d.acknowledged = true;
  set_detector_state(d, "s", DetectorState::PendingClear, 6, "m", events);
  set_detector_state(d, "s", DetectorState::Active, 7, "m", events);
  EXPECT_TRUE(d.acknowledged);
  EXPECT_EQ(d.occurrence.sequence, 1u);
  set_detector_state(d, "s", DetectorState::Inactive, 8, "m", events);
  EXPECT_FALSE(d.acknowledged);
  EXPECT_EQ(d.occurrence.form, AlarmOccurrence::Form::None);

  // A fresh raise draws the next sequence; a raise from pending_raise clears acknowledged too.
  d.acknowledged = true;
  set_detector_state(d, "s", DetectorState::PendingRaise, 9, "m", events);
  set_detector_state(d, "s", DetectorState::Active, 10, "m", events);
  EXPECT_FALSE(d.acknowledged);
  EXPECT_EQ(d.occurrence.sequence, 2u);

  const Event retired = build_alarm_event(d, "s", "alarm_retired", std::nullopt, 11, "gone");
  EXPECT_FALSE(retired.previous_state.has_value());
  EXPECT_EQ(retired.kind, "alarm_retired");
}

TEST(AlarmState, BoundedAbsentAndClosedCountersGiveUnavailableButStillRaise) {
  struct Case {
    const char* name;
    std::shared_ptr<OccurrenceCounter> counter;
    AlarmOccurrence::Form form;
  };
  auto at_bound = std::make_shared<OccurrenceCounter>(RunIdentity{}, 5, 4);
  auto below_bound = std::make_shared<OccurrenceCounter>(RunIdentity{}, 5, 3);
  auto closed = test_support::run_counter();
  closed->close();
  const std::vector<Case> cases{
      {"next + 1 reaches the bound", at_bound, AlarmOccurrence::Form::Unavailable},
      {"next + 1 below the bound", below_bound, AlarmOccurrence::Form::Raised},
      {"no counter", nullptr, AlarmOccurrence::Form::Unavailable},
      {"closed counter", closed, AlarmOccurrence::Form::Unavailable},
  };
  for (const Case& c : cases) {
    AlarmDetector d = inactive_silence(c.counter);
    std::vector<Event> events;
    set_detector_state(d, "s", DetectorState::Active, 1, "m", events);
    EXPECT_EQ(d.state, DetectorState::Active) << c.name;
    EXPECT_EQ(d.occurrence.form, c.form) << c.name;
    EXPECT_EQ(events.size(), 1u) << c.name;
  }
  EXPECT_EQ(below_bound->next(), 4u);
}

TEST(AlarmState, GenerationBumpSaturatesToAbsentAndInterruptionRevertsOnlyPending) {
  AlarmOccurrence o{.form = AlarmOccurrence::Form::Raised,
                    .generation = std::numeric_limits<std::uint64_t>::max()};
  bump_generation(o);
  EXPECT_FALSE(o.generation.has_value());
  bump_generation(o);
  EXPECT_FALSE(o.generation.has_value());

  const std::vector<std::pair<DetectorState, DetectorState>> reverts{
      {DetectorState::PendingRaise, DetectorState::Inactive},
      {DetectorState::PendingClear, DetectorState::Active},
      {DetectorState::Active, DetectorState::Active},
      {DetectorState::Inactive, DetectorState::Inactive},
      {DetectorState::Disabled, DetectorState::Disabled}};
  for (auto [from, to] : reverts) {
    AlarmDetector d = inactive_silence(test_support::run_counter());
    d.state = from;
    d.hold_started_at = 5;
    d.hold_valid_ns = 100;
    d.observed = true;
    std::vector<Event> events;
    interrupt_detector(d, "s", 1, "why", events);
    EXPECT_EQ(d.state, to);
    EXPECT_EQ(events.size(), from == to ? 0u : 1u);
    EXPECT_FALSE(d.hold_started_at.has_value());
    EXPECT_EQ(d.hold_valid_ns, 0u);
    EXPECT_FALSE(d.observed);
  }
}

TEST(OccurrenceCounterRace, UnboundedCounterHandsEverySequenceOnceUnderConcurrentCallers) {
  auto counter = test_support::run_counter();
  constexpr int kThreads = 8;
  constexpr int kDraws = 5000;
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kDraws; ++i) {
          AlarmDetector d = inactive_silence(counter);
          draw_occurrence(d);
          ASSERT_TRUE(d.occurrence.raised());
          drawn[t].push_back(d.occurrence.sequence);
        }
      });
    }
  }
  std::set<std::uint64_t> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kDraws));
  EXPECT_EQ(counter->next(), static_cast<std::uint64_t>(kThreads * kDraws));
}

TEST(OccurrenceCounterRace, BoundedCounterNeverPassesItsBoundAndNeverRepeats) {
  constexpr std::uint64_t kBound = 1000;
  auto counter = std::make_shared<OccurrenceCounter>(RunIdentity{}, kBound);
  constexpr int kThreads = 8;
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          if (auto s = counter->draw()) drawn[t].push_back(*s);
        }
      });
    }
  }
  std::vector<std::uint64_t> all;
  for (const auto& list : drawn) all.insert(all.end(), list.begin(), list.end());
  std::ranges::sort(all);
  EXPECT_EQ(std::ranges::adjacent_find(all), all.end()) << "a sequence was handed out twice";
  ASSERT_FALSE(all.empty());
  EXPECT_LT(all.back(), kBound);
  // Every sequence below the bound was handed out: a lost race only refuses, never skips.
  EXPECT_EQ(all.size(), kBound - 1);
}

}  // namespace
}  // namespace model
