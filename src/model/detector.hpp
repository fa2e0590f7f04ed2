// Alarm detectors: the record that owns one alarm, its five states, the occurrence that names
// one raised episode and the counter occurrences are drawn from, the hold step that turns
// 100 ms windows into state changes, and the event every change yields. Every change of a
// detector's state goes through set_detector_state (or a step named here that builds its event
// itself), so each change yields exactly one event with a fixed message. Runs under the owner
// of the status model; only the occurrence counter is shared, and it changes by
// compare-and-swap alone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/programme.hpp"
#include "model/alarm_kind.hpp"
#include "notifications/event.hpp"

namespace model {

using Event = notifications::AlarmEvent;

enum class DetectorState : std::uint8_t {
  Inactive = 0,
  PendingRaise = 1,
  Active = 2,
  PendingClear = 3,
  Disabled = 4,
};

inline constexpr std::array<std::string_view, 5> kDetectorStateNames{
    "inactive", "pending_raise", "active", "pending_clear", "disabled"};

constexpr std::string_view detector_state_name(DetectorState state) {
  return kDetectorStateNames[static_cast<std::size_t>(state)];
}
// Active or pending_clear: the state with bit 0 cleared is active.
constexpr bool is_raised(DetectorState state) {
  return (static_cast<std::uint8_t>(state) & 0xFE) ==
         static_cast<std::uint8_t>(DetectorState::Active);
}

using RunIdentity = std::array<std::uint8_t, 16>;

// The identity of the current or last raised episode of a detector.
struct AlarmOccurrence {
  enum class Form : std::uint8_t { Unknown, None, Retired, Raised, Unavailable };
  Form form = Form::None;
  // Raised only: absent once the generation was exhausted.
  std::optional<std::uint64_t> generation;
  RunIdentity run_identity{};
  std::uint64_t sequence = 0;

  static AlarmOccurrence of(Form form) { return AlarmOccurrence{.form = form}; }
  bool raised() const { return form == Form::Raised; }
  bool operator==(const AlarmOccurrence&) const = default;
};

// Where occurrences are drawn from; shared by every detector built together and alive as long
// as its last holder. The maximum value of next means closed.
class OccurrenceCounter {
 public:
  // An unbounded counter, or one whose sequences stay below `bound`.
  explicit OccurrenceCounter(RunIdentity run_identity,
                             std::optional<std::uint64_t> bound = std::nullopt,
                             std::uint64_t next = 0);

  const RunIdentity& run_identity() const { return run_identity_; }
  bool bounded() const { return bounded_; }
  std::uint64_t bound() const { return bound_; }
  std::uint64_t next() const { return next_.load(std::memory_order_acquire); }
  void close() { next_.store(kClosed, std::memory_order_release); }

  // The next sequence (the counter's value plus one), or nothing when the counter is closed,
  // at its bound, or (bounded only) another caller won the one compare-and-swap.
  std::optional<std::uint64_t> draw();

 private:
  static constexpr std::uint64_t kClosed = ~std::uint64_t{0};
  bool bounded_;
  std::uint64_t bound_;
  RunIdentity run_identity_;
  std::atomic<std::uint64_t> next_;
};

struct AlarmDetector {
  std::string alarm_id;
  AlarmKind kind = AlarmKind::Silence;
  std::optional<std::uint64_t> channel;  // one-based, channel detectors only
  std::optional<common::ProgrammeIdentity> programme;
  DetectorState state = DetectorState::Disabled;
  bool acknowledged = false;
  bool observed = false;
  std::optional<std::uint64_t> hold_started_at;
  std::uint64_t hold_valid_ns = 0;
  std::optional<std::uint64_t> mute_until;
  std::optional<std::string> muted_until_utc;
  AlarmOccurrence occurrence;
  std::shared_ptr<OccurrenceCounter> occurrence_counter;
};

// A new detector: no hold, no mute, not acknowledged or observed, occurrence none.
AlarmDetector new_detector(std::string alarm_id, AlarmKind kind,
                           std::optional<std::uint64_t> channel, DetectorState state,
                           std::shared_ptr<OccurrenceCounter> counter);

// The input of one hold step.
struct HoldWindow {
  std::uint64_t raise_hold_ns = 0;
  std::uint64_t clear_hold_ns = 0;
  std::uint64_t window_start_ns = 0;
  std::uint64_t window_end_ns = 0;
  bool raise_met = false;
  bool clear_met = false;
};

// The event of a detector: its alarm ID, channel and programme, the given kind and state names,
// the source ID, message and time. Software context and audio anchor are left absent.
Event build_alarm_event(const AlarmDetector& detector, std::string_view source_id,
                        std::string_view kind, std::optional<DetectorState> previous_state,
                        std::uint64_t monotonic_ns, std::string_view message);

// The only change of state with an event: nothing when the state is unchanged; draws an
// occurrence on raising, clears it on leaving the raised states, clears the acknowledgement on
// inactive, disabled and a fresh raise, and appends the event of the detector's kind.
void set_detector_state(AlarmDetector& detector, std::string_view source_id,
                        DetectorState new_state, std::uint64_t monotonic_ns,
                        std::string_view message, std::vector<Event>& events);

// Draws a new occurrence from the detector's counter: raised with generation 1, or unavailable.
void draw_occurrence(AlarmDetector& detector);
// A raised occurrence's generation rises by one, or becomes absent at the maximum.
void bump_generation(AlarmOccurrence& occurrence);
// The occurrence becomes retired; a raised detector draws a new one at once.
void restart_occurrence(AlarmDetector& detector);

// One 100 ms hold step.
void apply_hold_window(AlarmDetector& detector, std::string_view source_id,
                       const HoldWindow& window, std::uint64_t monotonic_ns,
                       std::vector<Event>& events);

// Hold cleared and observed false; a pending state reverts (pending_raise to inactive,
// pending_clear to active) with the caller's message. Only pending detectors yield events.
void interrupt_detector(AlarmDetector& detector, std::string_view source_id,
                        std::uint64_t monotonic_ns, std::string_view message,
                        std::vector<Event>& events);

// Switches a detector off administratively: disabled, occurrence retired, hold cleared, not
// acknowledged or observed; unless it was disabled already, an "alarm_retired" event with the
// previous state and the message follows.
void retire_detector(AlarmDetector& detector, std::string_view source_id,
                     std::uint64_t monotonic_ns, std::string_view message,
                     std::vector<Event>& events);

// Mute expiry: once now reaches the deadline the mute is lifted, the generation bumped and a
// "mute_expired" event appended. Returns whether it expired.
bool expire_mute(AlarmDetector& detector, std::string_view source_id, std::uint64_t now,
                 std::vector<Event>& events);

}  // namespace model
