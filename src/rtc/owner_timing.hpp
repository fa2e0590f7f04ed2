// The socket owner's optional measurements: the timing of one sampled receive visit and the
// totals it adds to. They cost one pointer test when off; everything belongs to the owner thread
// and saturates instead of wrapping.
#pragma once

#include <time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.hpp"

namespace rtc {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A monotonic instant for a stopwatch, in nanoseconds.
inline std::uint64_t stopwatch_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// One timed receive visit; every accumulator in nanoseconds.
struct VisitTiming {
  std::uint64_t authority = 0;
  std::uint64_t claim = 0;
  std::uint64_t receive = 0;
  std::uint64_t delivery = 0;
  std::uint64_t free_slot_probe = 0;
  std::uint64_t engine_tick = 0;
  std::uint64_t software_meter = 0;
  std::uint64_t merged_owner = 0;
  std::uint64_t start = 0;  // the visit's start instant; 0 for an untimed visit
};

// Adds the time since `start` to an accumulator, saturating; nothing for an untimed start.
inline void add_elapsed(std::uint64_t& accumulator, std::uint64_t start) {
  if (start == 0) return;
  const std::uint64_t now = stopwatch_now_ns();
  accumulator = saturating_add(accumulator, now >= start ? now - start : 0);
}

// Adds one visit's accumulators into another: sums saturate, maxima stay maxima.
void merge_visit_timing(VisitTiming& into, const VisitTiming& from);

// A source's totals over its timed visits.
struct SourcePhaseTotals {
  std::uint64_t timed_visits = 0, datagrams = 0, no_free_slot = 0, end_flags = 0;
  VisitTiming sums;
  VisitTiming maxima;
  std::uint64_t total_duration = 0, max_duration = 0;
};

struct VisitTotalsAnswer {
  std::uint64_t max_duration = 0;
  std::uint64_t last_duration = 0;
};

// Adds a timed visit (its duration runs to now) to the source's totals.
VisitTotalsAnswer add_visit_to_totals(const VisitTiming& visit, SourcePhaseTotals& totals,
                                      std::uint64_t datagrams, std::uint64_t no_free_slot,
                                      bool end_flag);

// The owner loop's phases; Loop and Turn are the names the timing line prints for Step and
// Receive.
enum class OwnerPhase : std::uint8_t {
  Step = 0,
  Loop = 0,
  Command = 1,
  Receive = 2,
  Turn = 2,
  Idle = 3
};

inline constexpr std::uint64_t kSlowPhaseNs = 5'000'000;

struct PhaseStart {
  bool started = false;
  std::uint64_t uptime = 0;
  std::uint64_t cpu = 0;
};

struct SlowSample {
  std::uint8_t phase = 0;
  std::uint64_t start = 0, end = 0, wall = 0, cpu = 0;
  std::uint8_t flag = 0;
};

// The owner's phase timing, present only while "TOLVANE_RTC_OWNER_TIMING" is exactly "1".
struct OwnerPhaseTiming {
  struct Phase {
    std::uint64_t count = 0, wall_sum = 0, cpu_sum = 0, wall_max = 0, cpu_max = 0;
  };
  std::array<Phase, 4> phases{};
  std::array<SlowSample, 32> slow{};
  std::uint32_t next_slow = 0;
  std::uint32_t slow_held = 0;
  std::uint64_t clock_failures = 0, clocks_backwards = 0, cpu_above_wall = 0,
                samples_overwritten = 0;
  bool saturated = false;
};

// A phase start: the uptime and thread-CPU clocks now (not started when either fails).
PhaseStart start_owner_phase(common::ClockSource& clock = common::system_clock_source());

// Closes one phase measurement; nothing when timing is off or the start is not marked.
// `cpu_now` reads the thread's CPU clock (tests give their own).
void time_owner_phase(OwnerPhaseTiming* timing, OwnerPhase phase, std::uint8_t flag,
                      const PhaseStart& start,
                      common::ClockSource& clock = common::system_clock_source(),
                      std::optional<std::uint64_t> cpu_now = std::nullopt);

// ----- the owner timing line ----------------------------------------------------------------

// Totals of one phase; every sum saturates.
struct PhaseTiming {
  std::uint64_t calls = 0, wall_ns = 0, thread_cpu_ns = 0, max_wall_ns = 0, max_thread_cpu_ns = 0;
  bool operator==(const PhaseTiming&) const = default;
};

struct OwnerTimingOutlier {
  OwnerPhase phase = OwnerPhase::Loop;
  std::uint64_t start_monotonic_ns = 0, end_monotonic_ns = 0, wall_ns = 0, thread_cpu_ns = 0;
  std::uint8_t command_tag = 0;
  bool operator==(const OwnerTimingOutlier&) const = default;
};

inline constexpr std::size_t kOwnerTimingOutliers = 32;
inline constexpr std::uint64_t kOwnerTimingThresholdNs = 5'000'000;

// One owner thread's timing accumulator, switched on by "TOLVANE_RTC_OWNER_TIMING" exactly "1"
// when the thread starts and never reset. Only the owner thread touches it; a reply carries a
// copy by value.
struct OwnerTiming {
  std::array<std::optional<OwnerTimingOutlier>, kOwnerTimingOutliers> outliers{};
  std::array<PhaseTiming, 4> phases{};
  std::uint64_t retained_outliers = 0;
  std::uint64_t overwritten_outliers = 0;
  std::uint64_t clock_errors = 0;
  std::uint64_t reversed_clock_samples = 0;
  std::uint64_t cpu_exceeds_wall_samples = 0;
  std::uint64_t saturated_updates = 0;
  std::uint64_t threshold_ns = kOwnerTimingThresholdNs;
  std::uint32_t next_outlier = 0;
  bool enabled = false;
};

// The start of a span: both readings, or none when timing is off or a reading failed (counted
// in clock_errors). With timing off it reads no clock.
struct SpanStart {
  bool started = false;
  std::uint64_t monotonic_ns = 0;
  std::uint64_t cpu_ns = 0;
};
SpanStart start_span(OwnerTiming& timing,
                     common::ClockSource& clock = common::system_clock_source(),
                     std::optional<std::uint64_t> cpu_now = std::nullopt);

// Ends a span: a failed reading counts a clock error, a reversed one only
// reversed_clock_samples; otherwise the phase's totals and, from the threshold on, the outlier
// ring. Nothing when timing is off or the span has no start.
void record_span(OwnerTiming& timing, const SpanStart& start, OwnerPhase phase,
                 std::uint8_t command_tag,
                 common::ClockSource& clock = common::system_clock_source(),
                 std::optional<std::uint64_t> cpu_now = std::nullopt);

// The copy a snapshot reply carries: the outliers oldest first, the rest unchanged.
OwnerTiming copy_owner_timing(const OwnerTiming& timing);

// The copy as one compact JSON object: "phases" (4 objects in phase order), "outliers" (32
// entries, null for an empty slot), then the seven counters.
std::string write_owner_timing(const OwnerTiming& copy);

// "RTC_OWNER_TIMING worker=N timing=<json>\n", the line the supervisor prints.
std::string owner_timing_line(std::uint64_t owner, const OwnerTiming& copy);

// Whether an environment switch is on: its value exactly "1".
bool diagnostic_switch_on(const char* value);

// The boundary diagnostic's switch, read once per process.
bool boundary_diagnostic_enabled();

// The quota-stall diagnostic of a source's recorder entry credit.
enum class CreditState : std::uint8_t { Granted, Denied, Error };

struct CreditHolder {
  std::array<std::uint64_t, 5> words{};
  bool operator==(const CreditHolder&) const = default;
};

// The recorder's detailed answer to an entry-credit query.
struct CreditDetail {
  CreditHolder holder;
  std::uint64_t requested = 0;
  std::uint64_t available = 0;
};

struct QuotaStallDiagnostic {
  struct Site {
    std::uint64_t calls = 0, denials = 0, errors = 0, denial_entries = 0, leaves_to_error = 0;
    CreditState state = CreditState::Granted;
    std::uint64_t entered = 0;
    std::uint64_t denied_sum = 0, denied_max = 0;
  };
  std::optional<CreditHolder> holder;
  std::array<Site, 2> sites{};  // 0 the packet path, 1 the tick
  std::uint64_t holder_changes = 0, nothing_requested = 0, less_than_available = 0, other = 0;
  std::uint64_t clock_failures = 0;
  bool saturated = false;
  std::uint64_t last_publish = 0;
  std::uint64_t publishes = 0;
};

struct QuotaStallSnapshot {
  std::uint64_t uptime = 0;
  std::uint32_t site = 0;
  CreditState state = CreditState::Granted;
  std::optional<CreditDetail> detail;
  std::uint64_t publishes = 0;
};

// Observes one credit answer; the snapshot to publish, or none (within 100 ms of the last publish
// with nothing new, or a clock failure).
std::optional<QuotaStallSnapshot> observe_entry_credit(
    QuotaStallDiagnostic& d, std::uint64_t uptime, std::uint32_t site, bool error, bool granted,
    const std::optional<CreditDetail>& detail,
    common::ClockSource& clock = common::system_clock_source());

}  // namespace rtc
