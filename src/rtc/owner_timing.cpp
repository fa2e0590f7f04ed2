// Owner timing: saturating sums and maxima, the ring of the 32 latest slow phases, and the
// quota-stall diagnostic that publishes at most every 100 ms unless the holder or the state
// changes. Diagnostics never fail the packet path: clock failures are counted.
#include "rtc/owner_timing.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

namespace rtc {

namespace {

constexpr std::uint64_t kPublishSpacingNs = 100'000'000;

std::optional<std::uint64_t> thread_cpu_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::nullopt;
  return common::validated_clock_ns(0, ts);
}

void add_sat(std::uint64_t& into, std::uint64_t v, bool* saturated = nullptr) {
  if (into > UINT64_MAX - v) {
    into = UINT64_MAX;
    if (saturated != nullptr) *saturated = true;
  } else {
    into += v;
  }
}

void each_field(VisitTiming& a, const VisitTiming& b, void (*f)(std::uint64_t&, std::uint64_t)) {
  f(a.authority, b.authority);
  f(a.claim, b.claim);
  f(a.receive, b.receive);
  f(a.delivery, b.delivery);
  f(a.free_slot_probe, b.free_slot_probe);
  f(a.engine_tick, b.engine_tick);
  f(a.software_meter, b.software_meter);
  f(a.merged_owner, b.merged_owner);
}

}  // namespace

void merge_visit_timing(VisitTiming& into, const VisitTiming& from) {
  each_field(into, from, [](std::uint64_t& a, std::uint64_t b) { a = saturating_add(a, b); });
}

VisitTotalsAnswer add_visit_to_totals(const VisitTiming& visit, SourcePhaseTotals& t,
                                      std::uint64_t datagrams, std::uint64_t no_free_slot,
                                      bool end_flag) {
  const std::uint64_t now = stopwatch_now_ns();
  const std::uint64_t duration = visit.start != 0 && now >= visit.start ? now - visit.start : 0;
  add_sat(t.timed_visits, 1);
  add_sat(t.datagrams, datagrams);
  add_sat(t.no_free_slot, no_free_slot);
  if (end_flag) add_sat(t.end_flags, 1);
  merge_visit_timing(t.sums, visit);
  each_field(t.maxima, visit, [](std::uint64_t& a, std::uint64_t b) { a = std::max(a, b); });
  add_sat(t.total_duration, duration);
  t.max_duration = std::max(t.max_duration, duration);
  return {t.max_duration, duration};
}

PhaseStart start_owner_phase(common::ClockSource& clock) {
  const auto up = common::uptime_raw_ns(clock);
  const auto cpu = thread_cpu_ns();
  if (!up || !cpu) return {};
  return {true, *up, *cpu};
}

void time_owner_phase(OwnerPhaseTiming* t, OwnerPhase phase, std::uint8_t flag,
                      const PhaseStart& start, common::ClockSource& clock,
                      std::optional<std::uint64_t> cpu_now) {
  if (t == nullptr || !start.started) return;
  const auto end = common::uptime_raw_ns(clock);
  const auto cpu = cpu_now ? cpu_now : thread_cpu_ns();
  if (!end || !cpu) {
    add_sat(t->clock_failures, 1, &t->saturated);
    return;
  }
  if (*end < start.uptime || *cpu < start.cpu) add_sat(t->clocks_backwards, 1, &t->saturated);
  const std::uint64_t wall = *end >= start.uptime ? *end - start.uptime : 0;
  const std::uint64_t cpu_ns = *cpu >= start.cpu ? *cpu - start.cpu : 0;
  if (wall < cpu_ns) add_sat(t->cpu_above_wall, 1, &t->saturated);
  auto& p = t->phases[static_cast<std::size_t>(phase)];
  add_sat(p.count, 1, &t->saturated);
  add_sat(p.wall_sum, wall, &t->saturated);
  add_sat(p.cpu_sum, cpu_ns, &t->saturated);
  p.wall_max = std::max(p.wall_max, wall);
  p.cpu_max = std::max(p.cpu_max, cpu_ns);
  if (wall >= kSlowPhaseNs) {
    t->slow[t->next_slow] =
        SlowSample{static_cast<std::uint8_t>(phase), start.uptime, *end, wall, cpu_ns, flag};
    t->next_slow = (t->next_slow + 1) % 32;
    if (t->slow_held < 32)
      ++t->slow_held;
    else
      add_sat(t->samples_overwritten, 1, &t->saturated);
  }
}

SpanStart start_span(OwnerTiming& t, common::ClockSource& clock,
                     std::optional<std::uint64_t> cpu_now) {
  if (!t.enabled) return {};
  const auto up = common::uptime_raw_ns(clock);
  const auto cpu = cpu_now ? cpu_now : thread_cpu_ns();
  if (!up || !cpu) {
    t.clock_errors = saturating_add(t.clock_errors, 1);
    return {};
  }
  return {true, *up, *cpu};
}

namespace {

// Adds into a total; a sum past the largest value stays there and counts a saturated update.
void owner_timing_add(OwnerTiming& t, std::uint64_t& total, std::uint64_t v) {
  if (total > UINT64_MAX - v) {
    total = UINT64_MAX;
    t.saturated_updates = saturating_add(t.saturated_updates, 1);
  } else {
    total += v;
  }
}

constexpr const char* kOwnerPhaseNames[4] = {"Loop", "Command", "Turn", "Idle"};

}  // namespace

void record_span(OwnerTiming& t, const SpanStart& start, OwnerPhase phase, std::uint8_t command_tag,
                 common::ClockSource& clock, std::optional<std::uint64_t> cpu_now) {
  if (!t.enabled || !start.started) return;
  const auto end = common::uptime_raw_ns(clock);
  const auto cpu = cpu_now ? cpu_now : thread_cpu_ns();
  if (!end || !cpu) {
    t.clock_errors = saturating_add(t.clock_errors, 1);
    return;
  }
  if (*end < start.monotonic_ns || *cpu < start.cpu_ns) {
    t.reversed_clock_samples = saturating_add(t.reversed_clock_samples, 1);
    return;
  }
  const std::uint64_t wall = *end - start.monotonic_ns;
  const std::uint64_t cpu_ns = *cpu - start.cpu_ns;
  if (wall < cpu_ns) t.cpu_exceeds_wall_samples = saturating_add(t.cpu_exceeds_wall_samples, 1);
  PhaseTiming& p = t.phases[static_cast<std::size_t>(phase)];
  owner_timing_add(t, p.calls, 1);
  owner_timing_add(t, p.wall_ns, wall);
  owner_timing_add(t, p.thread_cpu_ns, cpu_ns);
  p.max_wall_ns = std::max(p.max_wall_ns, wall);
  p.max_thread_cpu_ns = std::max(p.max_thread_cpu_ns, cpu_ns);
  if (wall < t.threshold_ns) return;
  t.outliers[t.next_outlier] =
      OwnerTimingOutlier{phase, start.monotonic_ns, *end, wall, cpu_ns, command_tag};
  t.next_outlier = (t.next_outlier + 1) % kOwnerTimingOutliers;
  if (t.retained_outliers < kOwnerTimingOutliers)
    ++t.retained_outliers;
  else
    t.overwritten_outliers = saturating_add(t.overwritten_outliers, 1);
}

OwnerTiming copy_owner_timing(const OwnerTiming& t) {
  OwnerTiming copy = t;
  if (t.retained_outliers >= kOwnerTimingOutliers)
    for (std::size_t k = 0; k < kOwnerTimingOutliers; ++k)
      copy.outliers[k] = t.outliers[(t.next_outlier + k) % kOwnerTimingOutliers];
  return copy;
}

std::string write_owner_timing(const OwnerTiming& c) {
  std::string out = "{\"phases\":[";
  for (std::size_t i = 0; i < c.phases.size(); ++i) {
    const PhaseTiming& p = c.phases[i];
    fmt::format_to(std::back_inserter(out),
                   "{}{{\"calls\":{},\"wall_ns\":{},\"thread_cpu_ns\":{},\"max_wall_ns\":{},"
                   "\"max_thread_cpu_ns\":{}}}",
                   i == 0 ? "" : ",", p.calls, p.wall_ns, p.thread_cpu_ns, p.max_wall_ns,
                   p.max_thread_cpu_ns);
  }
  out += "],\"outliers\":[";
  for (std::size_t k = 0; k < c.outliers.size(); ++k) {
    if (k != 0) out += ',';
    const auto& o = c.outliers[k];
    if (!o) {
      out += "null";
      continue;
    }
    fmt::format_to(std::back_inserter(out),
                   "{{\"phase\":\"{}\",\"command_tag\":{},\"start_monotonic_ns\":{},"
                   "\"end_monotonic_ns\":{},\"wall_ns\":{},\"thread_cpu_ns\":{}}}",
                   kOwnerPhaseNames[static_cast<std::size_t>(o->phase) % 4], o->command_tag,
                   o->start_monotonic_ns, o->end_monotonic_ns, o->wall_ns, o->thread_cpu_ns);
  }
  fmt::format_to(std::back_inserter(out),
                 "],\"retained_outliers\":{},\"overwritten_outliers\":{},\"clock_errors\":{},"
                 "\"reversed_clock_samples\":{},\"cpu_exceeds_wall_samples\":{},"
                 "\"saturated_updates\":{},\"threshold_ns\":{}}}",
                 c.retained_outliers, c.overwritten_outliers, c.clock_errors,
                 c.reversed_clock_samples, c.cpu_exceeds_wall_samples, c.saturated_updates,
                 c.threshold_ns);
  return out;
}

std::string owner_timing_line(std::uint64_t owner, const OwnerTiming& copy) {
  return fmt::format("RTC_OWNER_TIMING worker={} timing={}\n", owner, write_owner_timing(copy));
}

bool diagnostic_switch_on(const char* value) {
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool boundary_diagnostic_enabled() {
  static const bool on = diagnostic_switch_on(std::getenv("TOLVANE_RTC_BOUNDARY_DIAGNOSTIC"));
  return on;
}

std::optional<QuotaStallSnapshot> observe_entry_credit(QuotaStallDiagnostic& d,
                                                       std::uint64_t uptime, std::uint32_t site,
                                                       bool error, bool granted,
                                                       const std::optional<CreditDetail>& detail,
                                                       common::ClockSource& clock) {
  if (site > 1) site = 1;
  const CreditState observed = error     ? CreditState::Error
                               : granted ? CreditState::Granted
                                         : CreditState::Denied;
  const bool holder_changed =
      detail ? (!d.holder || !(*d.holder == detail->holder)) : d.holder.has_value();
  auto& s = d.sites[site];
  add_sat(s.calls, 1, &d.saturated);
  if (observed == CreditState::Denied) add_sat(s.denials, 1, &d.saturated);
  if (observed == CreditState::Error) add_sat(s.errors, 1, &d.saturated);
  if (detail) {
    if (detail->requested == 0)
      add_sat(d.nothing_requested, 1, &d.saturated);
    else if (detail->requested < detail->available)
      add_sat(d.less_than_available, 1, &d.saturated);
    else
      add_sat(d.other, 1, &d.saturated);
  }
  const bool state_changed = observed != s.state;
  if (!holder_changed && d.publishes > 0 && uptime >= d.last_publish &&
      uptime - d.last_publish < kPublishSpacingNs && !state_changed)
    return std::nullopt;
  const auto now = common::uptime_raw_ns(clock);
  if (!now || *now < d.last_publish || *now < uptime) {
    add_sat(d.clock_failures, 1, &d.saturated);
    return std::nullopt;
  }
  if (holder_changed) {
    add_sat(d.holder_changes, 1, &d.saturated);
    d.holder = detail ? std::optional(detail->holder) : std::nullopt;
  }
  if (state_changed) {
    if (s.state == CreditState::Denied && observed == CreditState::Granted) {
      const std::uint64_t denied = *now >= s.entered ? *now - s.entered : 0;
      add_sat(s.denied_sum, denied, &d.saturated);
      s.denied_max = std::max(s.denied_max, denied);
    } else if (s.state == CreditState::Denied && observed == CreditState::Error) {
      add_sat(s.leaves_to_error, 1, &d.saturated);
    }
    if (observed == CreditState::Denied) add_sat(s.denial_entries, 1, &d.saturated);
    s.state = observed;
    s.entered = *now;
  }
  if (d.publishes > 0 && !holder_changed && *now - d.last_publish < kPublishSpacingNs)
    return std::nullopt;
  if (d.publishes == UINT64_MAX) {
    d.saturated = true;
    return std::nullopt;
  }
  d.last_publish = *now;
  ++d.publishes;
  return QuotaStallSnapshot{*now, site, observed, detail, d.publishes};
}

}  // namespace rtc
