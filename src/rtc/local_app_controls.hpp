// The recorder control budget: every control-side step that will make the recorder side hold
// memory reserves those bytes first, against the logger byte ceiling (used/limit) and the control
// backing (cumulative bytes, mutation accounting and a sticky fault). Reservations come from the
// control thread, the recorder's threads and HTTP tasks at once: every counter moves only by
// compare-and-swap, nothing takes a lock, and a fault once set is never cleared.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace model {
struct StatusModel;
}  // namespace model
namespace notifications {
struct AlarmEvent;
}  // namespace notifications

namespace rtc {

inline constexpr std::string_view kEmptyControlReservation = "empty original control reservation";
inline constexpr std::string_view kRecorderControlsAbsent = "original Recorder controls absent";
inline constexpr std::string_view kControlBackingFault = "control backing fault";
inline constexpr std::string_view kControlMutationExhausted = "control mutation count exhausted";
inline constexpr std::string_view kControlArithmeticOverflow = "control budget arithmetic overflow";
inline constexpr std::string_view kControlByteOverflow = "control byte overflow";
inline constexpr std::string_view kLoggerCeilingExhausted =
    "original logger byte ceiling exhausted";

// Fixed reservation sizes of the control side.
inline constexpr std::uint64_t kControlMailboxBytes = 2'664;
inline constexpr std::uint64_t kQualityQueryBytes = 0x1001000;
inline constexpr std::uint64_t kLocalAlarmControlBytes = 67'072;

// The ledger behind the budget.
struct ControlBacking {
  std::atomic<bool> fault{false};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> mutations{0};
  std::atomic<std::uint64_t> total_reserved{0};
  // Two words kept for the budget's holders.
  std::atomic<std::uint64_t> holder_words[2]{};
};

// The logger byte ceiling: bytes currently reserved and the fixed limit.
struct RecorderControlBudget {
  explicit RecorderControlBudget(std::uint64_t limit) : ceiling(limit) {}
  std::atomic<std::uint64_t> used{0};
  const std::uint64_t ceiling;
};

// Bytes held from both budgets; dropping it gives them back to the ceiling. A release larger
// than what the ceiling holds sets the backing's fault instead of wrapping.
class ControlReservation {
 public:
  ControlReservation() = default;
  ControlReservation(std::shared_ptr<ControlBacking> backing,
                     std::shared_ptr<RecorderControlBudget> budget, std::uint64_t bytes)
      : backing_(std::move(backing)), budget_(std::move(budget)), bytes_(bytes) {}
  ControlReservation(const ControlReservation&) = delete;
  ControlReservation& operator=(const ControlReservation&) = delete;
  ControlReservation(ControlReservation&& other) noexcept { swap(other); }
  ControlReservation& operator=(ControlReservation&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }
  ~ControlReservation() { release(); }

  std::uint64_t bytes() const { return bytes_; }
  const std::shared_ptr<RecorderControlBudget>& budget() const { return budget_; }
  const std::shared_ptr<ControlBacking>& backing() const { return backing_; }
  // Adds `more` bytes to this reservation while the ceiling has room; false otherwise.
  bool grow(std::uint64_t more);
  void release();

 private:
  void swap(ControlReservation& other) noexcept {
    std::swap(backing_, other.backing_);
    std::swap(budget_, other.budget_);
    std::swap(bytes_, other.bytes_);
  }
  std::shared_ptr<ControlBacking> backing_;
  std::shared_ptr<RecorderControlBudget> budget_;
  std::uint64_t bytes_ = 0;
};

// One mutation between begin and end; ending counts it, whatever the outcome.
class ControlMutation {
 public:
  explicit ControlMutation(ControlBacking* backing) : backing_(backing) {}
  ControlMutation(const ControlMutation&) = delete;
  ControlMutation& operator=(const ControlMutation&) = delete;
  ControlMutation(ControlMutation&& other) noexcept
      : backing_(std::exchange(other.backing_, nullptr)) {}
  ~ControlMutation();

 private:
  ControlBacking* backing_;
};

std::expected<ControlMutation, std::string> begin_control_mutation(ControlBacking& backing);

// Over the ceiling: what was asked, the ceiling and the usage read.
struct ControlOverBudget {
  std::uint64_t requested = 0;
  std::uint64_t ceiling = 0;
  std::uint64_t used = 0;
};
using ControlAdmission = std::variant<ControlReservation, ControlOverBudget>;

// The reservation rule with its three outcomes; the admission of a source addition turns over
// budget into its own answer.
std::expected<ControlAdmission, std::string> reserve_control_bytes(
    const std::shared_ptr<ControlBacking>& backing,
    const std::shared_ptr<RecorderControlBudget>& budget, std::uint64_t bytes);

// The rule with over budget refused as "original logger byte ceiling exhausted", after one line
// "logger_budget_refusal site=FILE:LINE requested=N sampled_used=U sampled_limit=L".
std::expected<ControlReservation, std::string> reserve_control_budget(
    const std::shared_ptr<ControlBacking>& backing,
    const std::shared_ptr<RecorderControlBudget>& budget, std::uint64_t bytes,
    std::source_location site = std::source_location::current());

// The entry point of the source lifecycle; the same as reserve_control_budget.
std::expected<ControlReservation, std::string> reserve_recorder_control(
    const std::shared_ptr<ControlBacking>& backing,
    const std::shared_ptr<RecorderControlBudget>& budget, std::uint64_t bytes,
    std::source_location site = std::source_location::current());

// The diagnostic line of an over-budget refusal, without the line end.
std::string logger_budget_refusal_line(std::string_view file, std::uint32_t line,
                                       std::uint64_t requested, std::uint64_t used,
                                       std::uint64_t limit);

// Sets (duration > 0) or lifts (duration 0) the maintenance mute of an alarm for the
// application's own requests: only the alarm's mute changes, never its detector. The bounds are
// checked before the alarm is looked up, so an over-long request is refused as such even for an
// unknown alarm. Answers the alarm's change event ("maintenance mute updated; detector state
// unchanged"), or "maintenance mute may not exceed seven days", "mute expiry overflow", "unknown
// alarm ID"; a refusal changes nothing. The caller holds the model's write access.
std::expected<notifications::AlarmEvent, std::string> set_maintenance_mute(
    model::StatusModel& model, std::string_view alarm_id, std::uint64_t duration_ns,
    std::string_view muted_until_utc, std::uint64_t now_ns);

}  // namespace rtc
