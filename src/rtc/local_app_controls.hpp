// The recorder control budget: every control-side step that will make the recorder side hold
// memory reserves those bytes first, against the logger byte ceiling (used/limit) and the control
// backing (cumulative bytes, mutation accounting and a sticky fault). Reservations come from the
// control thread, the recorder's threads and HTTP tasks at once: every counter moves only by
// compare-and-swap, nothing takes a lock, and a fault once set is never cleared.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "common/clock.hpp"
#include "common/poison_mutex.hpp"
#include "persistence/channel.hpp"
#include "rtc/control_reply.hpp"
#include "rtc/local_runtime.hpp"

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


// ---------------------------------------------------------------------------------------------
// Local alarm controls: the record an operator's acknowledgement or mute becomes, its one
// validator (both the preparing and the executing side use it), the owner's outcome and the
// receipt the waiting request gets.

inline constexpr std::string_view kLocalAlarmControlKind = "local_alarm_control";
inline constexpr std::string_view kLocalAlarmOutcomeKind = "local_alarm_outcome";
inline constexpr std::string_view kInvalidControlSchema = "invalid local control schema";
inline constexpr std::string_view kAckRequiresBinding = "ACK requires opaque binding";
inline constexpr std::string_view kInvalidMuteIntent = "invalid mute intent";

inline constexpr std::uint64_t kLocalMuteLimitNs = 86'400'000'000'000;  // one day
inline constexpr std::size_t kMuteUntilBytes = 128;
inline constexpr std::size_t kControlSourceIdBytes = 256;
inline constexpr std::size_t kControlAlarmIdBytes = 1024;
inline constexpr std::size_t kControlReasonBytes = 1024;

// The six words that tie a control to the live registration of its native source: the
// registration transaction, the two halves of its 16-byte identity, the two registration words
// and the settings revision. Compared whole, in order.
struct BindingTuple {
  std::array<std::uint64_t, 6> values{};
  bool operator==(const BindingTuple&) const = default;
};

// The raised occurrence an acknowledgement was decided on: run identity, sequence and
// generation (both big-endian).
using EpisodeBinding = std::array<std::uint8_t, 32>;

struct MuteIntent {
  std::uint64_t duration_ns = 0;
  std::optional<std::string> until;  // UTC expiry text, absent for a zero duration
  bool operator==(const MuteIntent&) const = default;
};

struct LocalAlarmControl {
  std::string kind = std::string(kLocalAlarmControlKind);
  std::string source_id;
  std::string native_identity;  // 32 lower-case hexadecimal digits
  BindingTuple binding;
  std::string alarm_id;
  std::optional<MuteIntent> mute;  // none: acknowledge
  std::uint64_t operation_id = 0;
  std::uint64_t not_before = 0;  // monotonic-raw ns
  std::uint64_t deadline = 0;    // monotonic-raw ns
  std::uint64_t control_revision = 0;
  std::optional<EpisodeBinding> episode;
  bool operator==(const LocalAlarmControl&) const = default;
};

// Nothing when the record is well formed, else "invalid local control schema", "ACK requires
// opaque binding" or "invalid mute intent" (first failing rule wins).
std::optional<std::string_view> validate_alarm_control(const LocalAlarmControl& control);

// The occurrence an acknowledgement of this alarm would now act on, or none.
std::optional<EpisodeBinding> active_alarm_episode(const model::StatusModel& model,
                                                   std::string_view source_id,
                                                   std::string_view alarm_id);

// Outcome classes: 0 applied and audited, 1 refused with nothing changed, 2 failed before any
// change could be known, 3 applied but its audit refused or its ordinal uncertain.
inline constexpr std::uint8_t kOutcomePersisted = 0;
inline constexpr std::uint8_t kOutcomeRefused = 1;
inline constexpr std::uint8_t kOutcomeFailed = 2;
inline constexpr std::uint8_t kOutcomeUncertain = 3;

struct LocalAlarmOutcome {
  std::string kind = std::string(kLocalAlarmOutcomeKind);
  std::string source_id;
  std::string alarm_id;
  std::string native_identity;
  BindingTuple binding;
  std::uint64_t operation_id = 0;
  std::uint64_t control_revision = 0;
  std::uint8_t outcome_class = kOutcomeFailed;
  bool applied = false;                       // effect applied and audited (class 0 only)
  std::optional<std::uint64_t> audit_ordinal;  // the audit sequence that persists it
  std::string reason;                          // at most 1024 bytes
  bool persisted() const { return outcome_class == kOutcomePersisted; }
  bool operator==(const LocalAlarmOutcome&) const = default;
};

// The outcome of `control` with the reason cut to 1024 bytes (never inside a UTF-8 sequence).
LocalAlarmOutcome new_alarm_outcome(const LocalAlarmControl& control, std::uint8_t outcome_class,
                                    std::optional<std::uint64_t> audit_ordinal,
                                    std::string_view reason);
// The kind, the control's identity fields, a bounded reason and flags that agree with the
// class: class 0 needs the effect applied with a nonzero ordinal, every other class none.
bool outcome_matches_control(const LocalAlarmOutcome& outcome, const LocalAlarmControl& control);

enum class ReceiptOutcome : std::uint8_t { Persisted, Rejected, Unknown };

// What the waiting request receives, once.
struct ControlReceipt {
  std::string reason;  // at most 1024 characters
  std::uint64_t operation_id = 0;
  bool ok = false;
  ReceiptOutcome outcome = ReceiptOutcome::Unknown;
  std::optional<bool> applied;  // none: unknown
  bool operator==(const ControlReceipt&) const = default;
};

ControlReceipt make_receipt(std::uint64_t operation_id, ReceiptOutcome outcome,
                            std::string_view reason);
// Class 0 persisted, class 1 rejected, every other class unknown.
ControlReceipt receipt_of(const LocalAlarmOutcome& outcome);
// The (effect, outcome) code pair of a receipt: persisted (1, 0), rejected (0, 2), unknown (2, 0).
std::pair<std::uint8_t, std::uint8_t> receipt_codes(const ControlReceipt& receipt);

// ---------------------------------------------------------------------------------------------
// The owner side: claim, apply and settle on the socket owner thread that runs the source.

inline constexpr std::string_view kOwnerChanged = "actual prepared control owner changed";
inline constexpr std::string_view kControlClockUnavailable = "control clock unavailable";
inline constexpr std::string_view kForeignControl = "foreign or malformed local control";
inline constexpr std::string_view kLocalControlFailed = "local control failed";
inline constexpr std::string_view kControlClockRegressed = "control clock regressed";
inline constexpr std::string_view kPriorApplicationUnknown = "prior application unknown";
inline constexpr std::string_view kOldOrConflicting = "old or conflicting request";
inline constexpr std::string_view kControlDeadlineUnavailable = "control deadline unavailable";
inline constexpr std::string_view kOwnerServiceFailed = "original owner service failed";
inline constexpr std::string_view kControlAuthorityChanged =
    "control authority, revision, membership or deadline changed";
inline constexpr std::string_view kActiveAlarmBindingChanged = "active alarm binding changed";
inline constexpr std::string_view kAuditSequenceUnavailable = "audit sequence unavailable";
inline constexpr std::string_view kAuditRefused = "original control applied but audit refused";
inline constexpr std::string_view kAuditOrdinalUnknown = "original control audit ordinal unknown";
inline constexpr std::string_view kSettlementIdentityFailure =
    "control settlement identity failure";
inline constexpr std::string_view kNoClaimedControl = "no claimed control";
inline constexpr std::string_view kOutcomeIdentityMismatch = "control outcome identity mismatch";

// What the owner command names: the target's native identity and its binding words.
struct AlarmControlCommand {
  std::string native_identity;
  BindingTuple binding;
};

// The control slot of one native source on its owner.
struct OwnerControlSlot {
  std::uint64_t last_clock = 0;
  std::uint64_t last_ordinal = 0;
  std::optional<LocalAlarmControl> claim;
  std::optional<LocalAlarmControl> last_control;  // the control last_receipt answers
  std::optional<LocalAlarmOutcome> last_receipt;
  bool failed = false;  // sticky
  std::uint8_t last_class = kOutcomeFailed;
};

enum class ClaimKind : std::uint8_t { Claimed, Answered, Foreign, SlotFailed };

struct ClaimResult {
  ClaimKind kind = ClaimKind::Foreign;
  std::optional<LocalAlarmOutcome> answer;  // Answered: a replayed or at once settled receipt
  std::string_view text;                    // Foreign and SlotFailed
};

ClaimResult claim_alarm_control(OwnerControlSlot& slot, const LocalAlarmControl& control,
                                std::string_view owner_source_id,
                                const AlarmControlCommand& command, std::uint64_t now_ns);

// Nothing, or "no claimed control" / "control outcome identity mismatch" (the slot fails).
std::optional<std::string_view> settle_alarm_control(OwnerControlSlot& slot,
                                                     const LocalAlarmOutcome& outcome);

// One native source's control state on its owner, and the services the apply step reaches.
struct AlarmControlOwner {
  std::string source_id;
  std::string native_identity;
  BindingTuple binding;
  std::uint64_t binding_fifth_copy = 0;  // the owner's second copy of binding value 5
  bool active = true;
  bool fault = false;         // sticky: every later control is refused at apply
  bool change_latch = false;  // the source changed under the controls
  std::optional<std::uint64_t> control_revision;
  std::uint64_t audit_sequence = 0;
  OwnerControlSlot slot;
  model::StatusModel* model = nullptr;
  common::ClockSource* clock = nullptr;  // none: the system's clocks
  // Serves the owner's checker results and pending meters into the model; false on failure.
  // Empty: nothing to serve.
  std::function<bool()> serve;
  // Confirms the source's published positions at the uptime reading. Empty: the source has no
  // published position block.
  std::function<bool(std::uint64_t uptime_ns)> positions_confirmed;
  // Hands the model's transition to the source's audit path; the new audit sequence, or none
  // when the path refuses it. Empty: the path is unavailable.
  std::function<std::optional<std::uint64_t>(const notifications::AlarmEvent&)> audit;
};

LocalAlarmOutcome apply_alarm_control(AlarmControlOwner& owner, const LocalAlarmControl& control);

// Checks that the command is for this source, claims, applies and settles; the outcome (a
// replayed one for a control seen before).
LocalAlarmOutcome execute_alarm_control(AlarmControlOwner& owner,
                                        const AlarmControlCommand& command,
                                        const LocalAlarmControl& control);

// ---------------------------------------------------------------------------------------------
// The control mailbox: where HTTP handler tasks hand a local control or a quality query to the
// control thread, which carries it to the socket owner and answers it exactly once. One mutex,
// held only for the short steps below, never while waiting.

inline constexpr std::string_view kCoordinatorMovedThreads =
    "local Admission coordinator moved threads";
inline constexpr std::string_view kControlHandleInstalled = "local control handle already installed";
inline constexpr std::string_view kControlMailboxPoisoned = "control mailbox poisoned";
inline constexpr std::string_view kForeignPreparedControl = "foreign prepared control";
inline constexpr std::string_view kPreparedCutoffExpired = "original prepared control cutoff expired";
inline constexpr std::string_view kMailboxBusy = "control mailbox unavailable or busy";
inline constexpr std::string_view kControlIdsExhausted = "control IDs exhausted";
inline constexpr std::string_view kUnsolicitedControlResult = "unsolicited local control result";
inline constexpr std::string_view kForeignControlResult = "foreign control result/prefix";
inline constexpr std::string_view kDuplicateControlResult = "duplicate local control result";
inline constexpr std::string_view kEffectIncomplete = "original control effect or audit incomplete";
inline constexpr std::string_view kLocalControlClock = "local control clock";
inline constexpr std::string_view kOriginalClockRegressed = "original control clock regressed";
inline constexpr std::string_view kMailboxUncertain =
    "original local control effect/persistence uncertain";
inline constexpr std::string_view kClaimedResponseExpired = "claimed original control response expired";
inline constexpr std::string_view kClaimedExpiredError = "claimed control response expired";
inline constexpr std::string_view kNeverSubmittedCutoff = "never submitted: original control cutoff expired";
inline constexpr std::string_view kNeverSubmittedMutation = "never submitted: source mutation in progress";
inline constexpr std::string_view kOriginalSourceAbsent = "original source absent";
inline constexpr std::string_view kSourceLifecycleChanged = "original source lifecycle changed";
inline constexpr std::string_view kControlCommandAbsent = "original control command absent";
inline constexpr std::string_view kOwnerLaneUnavailable = "actual owner command lane unavailable";
inline constexpr std::string_view kOwnerLaneClosed = "control owner lane closed; original retained";
inline constexpr std::string_view kSourceDisappeared = "control source disappeared before SQL settlement";
inline constexpr std::string_view kSourceChangedBeforeSettlement =
    "control original source changed before settlement";
inline constexpr std::string_view kOutcomeUncertainError = "original control outcome uncertain";
inline constexpr std::string_view kQualitySourceBound = "quality source outside original bound";
inline constexpr std::string_view kQualityClock = "quality query clock";
inline constexpr std::string_view kQualityMailboxPoisoned = "quality mailbox poisoned";
inline constexpr std::string_view kQualityMailboxBusy = "quality mailbox unavailable or busy";
inline constexpr std::string_view kQualityIdsExhausted = "quality query IDs exhausted";
inline constexpr std::string_view kQualityCutoffOverflow = "quality query cutoff overflow";
inline constexpr std::string_view kUnsolicitedQualityResponse = "unsolicited checker quality response";
inline constexpr std::string_view kQueryMissing = "original query missing";
inline constexpr std::string_view kForeignQualityResponse =
    "foreign checker quality response/custody";
inline constexpr std::string_view kQualityLifecycle =
    "original quality query lifecycle/deadline unavailable";
inline constexpr std::string_view kQualityCancelled = "quality query cancelled";
inline constexpr std::string_view kQualitySourceRemoved =
    "quality source removed while awaiting event prefix";
inline constexpr std::string_view kQualityReadyAbsent = "quality ready result absent";
inline constexpr std::string_view kQualityReadyDiffers = "quality ready state differs";
inline constexpr std::string_view kQualityIdentityChanged = "quality source identity changed";
inline constexpr std::string_view kQualityObservationClock = "quality observation clock differs";
inline constexpr std::string_view kQualitySourceAbsent = "original quality source absent";
inline constexpr std::string_view kQualityWorkerAbsent = "quality worker absent";
inline constexpr std::string_view kQualityOriginAbsent = "quality origin absent";
inline constexpr std::string_view kQualityLaneClosed =
    "quality owner lane closed; custody retained until quiescence";

inline constexpr std::uint64_t kControlCutoffNs = 2'000'000'000;

struct QualityReadPayload;  // source_native_close
struct QualityReported;     // source_native_close

// What the pass reads of one running source.
struct MailboxSourceView {
  std::uint64_t owner = 0;
  std::string native_identity;
  BindingTuple binding;
  std::string origin_token;            // the source's run identity on its owner
  std::uint64_t durable_sequence = 0;  // its durable audit sequence
  std::uint64_t published_events = 0;
  bool owner_stopping = false;
  bool bindable = true;  // still bindable to its socket owner
};

// The running capture as the pass sees it.
struct ControlPassRuntime {
  std::function<std::optional<MailboxSourceView>(std::string_view source_id)> find_source;
  std::function<SubmitResult(std::uint64_t owner, OwnerCommand command)> submit;
  bool mutation_slots_idle = true;
  bool addition_pending = false;
  bool running = true;
  bool source_mutation_in_flight = false;
  bool mutation_lets_controls_through = false;
  common::ClockSource* clock = nullptr;  // none: the system's
};

enum class MailboxControlState : std::uint8_t { Pending, Sent };

struct MailboxControl {
  MailboxControlState state = MailboxControlState::Pending;
  std::uint64_t owner = 0;
  std::uint64_t durable_at_send = 0;
  LocalAlarmControl control;
  std::optional<OwnerCommand> command;
  std::optional<LocalAlarmOutcome> result;
  persistence::OneShotSender<ControlReceipt> reply;
  std::function<void()> completion;  // owned by the slot, dropped with it
  ControlReservation reservation;
};

struct MailboxQuality {
  persistence::OneShotSender<QualityAnswer> reply;
  bool answered = false;
  bool bound = false;
  std::uint64_t owner = 0;
  std::shared_ptr<const QualityReported> result;
  std::string source_id;
  std::optional<MailboxSourceView> binding;
  std::shared_ptr<ControlReservation> reservation;
  std::uint64_t id = 0;
  std::uint64_t deadline = 0;  // monotonic clock
  std::uint8_t phase = 0;      // 0 new, 1 bound, 2 sent, 3 result ready
  std::uint8_t mode = 0;       // 0 capture, 1 read, 2 cancel
  std::uint8_t kind = 0;
};

struct ControlMailboxState {
  std::optional<MailboxQuality> quality;
  std::optional<MailboxControl> control;
  bool claimed = false;
  std::uint64_t quality_counter = 0;
  ControlReservation reservation;
  std::uint64_t last_clock = 0;
  std::uint64_t control_counter = 0;
  bool quiesced = false;
  bool accepting = false;
  bool uncertain = false;
};
using LocalControlMailbox = common::PoisonMutex<ControlMailboxState>;

// The application controls handle: the mailbox and the budget its requests reserve from.
struct AppControlsHandle {
  std::shared_ptr<LocalControlMailbox> mailbox;
  std::shared_ptr<ControlBacking> backing;
  std::shared_ptr<RecorderControlBudget> budget;
};

// A control prepared against one mailbox, with its own reservation.
struct PreparedControl {
  LocalAlarmControl control;
  std::shared_ptr<LocalControlMailbox> mailbox;
  ControlReservation reservation;
};

// On the coordinator's thread, once: the handle around a new mailbox holding its 2,664 bytes.
std::expected<AppControlsHandle, std::string> install_control_mailbox(
    std::optional<AppControlsHandle>& installed, std::thread::id coordinator,
    std::shared_ptr<ControlBacking> backing, std::shared_ptr<RecorderControlBudget> budget);

std::expected<void, std::string> quiesce_control_mailbox(const AppControlsHandle& handle);

// Reserves the control's 67,072 bytes and checks that the mailbox would take it now; the
// control must already be well formed.
std::expected<PreparedControl, std::string> prepare_mailbox_control(const AppControlsHandle& handle,
                                                                    LocalAlarmControl control);

struct SubmittedControl {
  std::uint64_t id = 0;
  persistence::OneShotReceiver<ControlReceipt> receipt;
};

std::expected<SubmittedControl, std::string> submit_control(
    const AppControlsHandle& handle, PreparedControl prepared, std::function<void()> completion,
    common::ClockSource& clock = common::system_clock_source());

// The owner's outcome into the slot; refused ones are handed back with the text.
std::expected<void, std::pair<LocalAlarmOutcome, std::string>> accept_control_result(
    LocalControlMailbox& mailbox, std::uint64_t owner, LocalAlarmOutcome outcome);

std::expected<void, std::string> run_control_pass(LocalControlMailbox& mailbox,
                                                  ControlPassRuntime& runtime);

std::expected<persistence::OneShotReceiver<QualityAnswer>, std::string> submit_quality_query(
    const AppControlsHandle& handle, std::string_view source_id, std::uint8_t query_kind,
    common::ClockSource& clock = common::system_clock_source());

std::expected<void, std::pair<std::shared_ptr<const QualityReported>, std::string>>
accept_checker_quality_response(LocalControlMailbox* mailbox, std::uint64_t owner,
                                std::shared_ptr<const QualityReported> response);

}  // namespace rtc
