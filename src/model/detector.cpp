// Detector states, occurrences and the hold step. The hold step allocates nothing unless a
// state changes (an event owns its texts).
#include "model/detector.hpp"

#include <limits>

namespace model {
namespace {

// Fixed sentences.
constexpr std::string_view kHoldInterrupted = "continuous threshold hold interrupted";
constexpr std::string_view kRecoverySatisfied = "recovery hold satisfied by valid audio";
constexpr std::string_view kThresholdSatisfied = "threshold hold satisfied by valid audio";
constexpr std::string_view kRecoveryStarted = "valid audio recovery hold started";
constexpr std::string_view kThresholdStarted = "valid audio threshold hold started";
constexpr std::string_view kMuteExpired = "maintenance mute expired; detector state unchanged";
constexpr std::string_view kAlarmRetiredKind = "alarm_retired";
constexpr std::string_view kMuteExpiredKind = "mute_expired";

constexpr std::uint64_t kWindowNs = 100'000'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

void clear_hold(AlarmDetector& detector) {
  detector.hold_started_at.reset();
  detector.hold_valid_ns = 0;
}

}  // namespace

OccurrenceCounter::OccurrenceCounter(RunIdentity run_identity, std::optional<std::uint64_t> bound,
                                     std::uint64_t next)
    : bounded_(bound.has_value()),
      bound_(bound.value_or(0)),
      run_identity_(run_identity),
      next_(next) {}

std::optional<std::uint64_t> OccurrenceCounter::draw() {
  std::uint64_t n = next_.load(std::memory_order_acquire);
  if (bounded_) {
    if (n == kClosed || n + 1 >= bound_) return std::nullopt;
    // One attempt only: a bounded counter never lets a racing caller retry past its bound.
    if (!next_.compare_exchange_strong(n, n + 1, std::memory_order_acq_rel)) return std::nullopt;
    return n + 1;
  }
  for (;;) {
    if (n == kClosed) return std::nullopt;
    if (next_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return n + 1;
  }
}

AlarmDetector new_detector(std::string alarm_id, AlarmKind kind,
                           std::optional<std::uint64_t> channel, DetectorState state,
                           std::shared_ptr<OccurrenceCounter> counter) {
  AlarmDetector detector;
  detector.alarm_id = std::move(alarm_id);
  detector.kind = kind;
  detector.channel = channel;
  detector.state = state;
  detector.occurrence = AlarmOccurrence::of(AlarmOccurrence::Form::None);
  detector.occurrence_counter = std::move(counter);
  return detector;
}

Event build_alarm_event(const AlarmDetector& detector, std::string_view source_id,
                        std::string_view kind, std::optional<DetectorState> previous_state,
                        std::uint64_t monotonic_ns, std::string_view message) {
  Event event;
  event.programme = detector.programme;
  event.source_id = std::string(source_id);
  event.alarm_id = detector.alarm_id;
  event.kind = std::string(kind);
  event.channel = detector.channel;
  event.state = std::string(detector_state_name(detector.state));
  if (previous_state && static_cast<std::uint8_t>(*previous_state) <= 4)
    event.previous_state = std::string(detector_state_name(*previous_state));
  event.message = std::string(message);
  event.monotonic_ns = monotonic_ns;
  return event;
}

void draw_occurrence(AlarmDetector& detector) {
  const std::optional<std::uint64_t> sequence =
      detector.occurrence_counter ? detector.occurrence_counter->draw() : std::nullopt;
  if (!sequence) {
    detector.occurrence = AlarmOccurrence::of(AlarmOccurrence::Form::Unavailable);
    return;
  }
  detector.occurrence = AlarmOccurrence{.form = AlarmOccurrence::Form::Raised,
                                        .generation = 1,
                                        .run_identity = detector.occurrence_counter->run_identity(),
                                        .sequence = *sequence};
}

void bump_generation(AlarmOccurrence& occurrence) {
  if (!occurrence.raised() || !occurrence.generation) return;
  if (*occurrence.generation == kU64Max) {
    occurrence.generation.reset();
  } else {
    ++*occurrence.generation;
  }
}

void restart_occurrence(AlarmDetector& detector) {
  detector.occurrence = AlarmOccurrence::of(AlarmOccurrence::Form::Retired);
  if (is_raised(detector.state)) draw_occurrence(detector);
}

void set_detector_state(AlarmDetector& detector, std::string_view source_id,
                        DetectorState new_state, std::uint64_t monotonic_ns,
                        std::string_view message, std::vector<Event>& events) {
  const DetectorState previous = detector.state;
  if (new_state == previous) return;
  detector.state = new_state;
  if (is_raised(new_state)) {
    using Form = AlarmOccurrence::Form;
    const Form form = detector.occurrence.form;
    if (form == Form::Unknown || form == Form::None || form == Form::Retired)
      draw_occurrence(detector);
  } else {
    detector.occurrence = AlarmOccurrence::of(AlarmOccurrence::Form::None);
  }
  if (new_state == DetectorState::Inactive || new_state == DetectorState::Disabled ||
      (new_state == DetectorState::Active && !is_raised(previous))) {
    detector.acknowledged = false;
  }
  events.push_back(build_alarm_event(detector, source_id, alarm_kind_text(detector.kind), previous,
                                     monotonic_ns, message));
}

void apply_hold_window(AlarmDetector& detector, std::string_view source_id,
                       const HoldWindow& window, std::uint64_t monotonic_ns,
                       std::vector<Event>& events) {
  if (detector.state == DetectorState::Disabled) return;
  detector.observed = true;
  const bool raised = is_raised(detector.state);
  const bool met = raised ? window.clear_met : window.raise_met;
  if (!met) {
    clear_hold(detector);
    if (raised) {
      set_detector_state(detector, source_id, DetectorState::Active, monotonic_ns, kHoldInterrupted,
                         events);
    } else if (detector.state == DetectorState::PendingRaise) {
      set_detector_state(detector, source_id, DetectorState::Inactive, monotonic_ns,
                         kHoldInterrupted, events);
    }
    return;
  }
  if (!detector.hold_started_at) detector.hold_started_at = window.window_start_ns;
  detector.hold_valid_ns =
      detector.hold_valid_ns > kU64Max - kWindowNs ? kU64Max : detector.hold_valid_ns + kWindowNs;
  const std::uint64_t required = raised ? window.clear_hold_ns : window.raise_hold_ns;
  const std::uint64_t elapsed = window.window_end_ns > *detector.hold_started_at
                                    ? window.window_end_ns - *detector.hold_started_at
                                    : 0;
  // Both: as many valid windows as the hold is long, and the span on the windows' own stamps.
  if (detector.hold_valid_ns >= required && elapsed >= required) {
    clear_hold(detector);
    if (raised) {
      set_detector_state(detector, source_id, DetectorState::Inactive, monotonic_ns,
                         kRecoverySatisfied, events);
    } else {
      set_detector_state(detector, source_id, DetectorState::Active, monotonic_ns,
                         kThresholdSatisfied, events);
    }
    return;
  }
  if (raised) {
    set_detector_state(detector, source_id, DetectorState::PendingClear, monotonic_ns,
                       kRecoveryStarted, events);
  } else {
    set_detector_state(detector, source_id, DetectorState::PendingRaise, monotonic_ns,
                       kThresholdStarted, events);
  }
}

void interrupt_detector(AlarmDetector& detector, std::string_view source_id,
                        std::uint64_t monotonic_ns, std::string_view message,
                        std::vector<Event>& events) {
  clear_hold(detector);
  detector.observed = false;
  DetectorState reverted = detector.state;
  if (reverted == DetectorState::PendingRaise) reverted = DetectorState::Inactive;
  if (reverted == DetectorState::PendingClear) reverted = DetectorState::Active;
  set_detector_state(detector, source_id, reverted, monotonic_ns, message, events);
}

void retire_detector(AlarmDetector& detector, std::string_view source_id,
                     std::uint64_t monotonic_ns, std::string_view message,
                     std::vector<Event>& events) {
  const DetectorState previous = detector.state;
  detector.state = DetectorState::Disabled;
  detector.occurrence = AlarmOccurrence::of(AlarmOccurrence::Form::Retired);
  clear_hold(detector);
  detector.acknowledged = false;
  detector.observed = false;
  if (previous != DetectorState::Disabled) {
    events.push_back(
        build_alarm_event(detector, source_id, kAlarmRetiredKind, previous, monotonic_ns, message));
  }
}

bool expire_mute(AlarmDetector& detector, std::string_view source_id, std::uint64_t now,
                 std::vector<Event>& events) {
  if (!detector.mute_until || now < *detector.mute_until) return false;
  detector.mute_until.reset();
  detector.muted_until_utc.reset();
  bump_generation(detector.occurrence);
  events.push_back(
      build_alarm_event(detector, source_id, kMuteExpiredKind, std::nullopt, now, kMuteExpired));
  return true;
}

}  // namespace model
