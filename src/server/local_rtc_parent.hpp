// The capture runtime's control thread "rtc-local-control" and its local coordinator. The thread
// launches the local capture (the PCM checker threads, then the socket owners), runs the
// coordinator in 1 ms passes until a terminal request was carried out or a step failed, then
// cleans up within 2 s and reports: exactly one start-up answer (success at GO), at most one
// terminal answer, and the capture failure flag whenever the run did not end cleanly. Only this
// thread drives the supervisor and the runtime's admission state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/stop_flag.hpp"
#include "common/thread.hpp"
#include "config/owner.hpp"
#include "persistence/snapshot.hpp"
#include "status/event_submission.hpp"
#include "rtc/local_audit_batch.hpp"
#include "rtc/local_facade.hpp"
#include "rtc/local_owner_loop.hpp"
#include "rtc/local_supervisor.hpp"

namespace server {

inline constexpr std::string_view kControlThreadFullName = "rtc-local-control";
inline constexpr std::string_view kCoordinatorPanicked =
    "private local coordinator panicked before cleanup";
inline constexpr std::string_view kCoordinatorFailedPrefix =
    "private local coordinator failed before cleanup: ";
inline constexpr std::string_view kRecorderCancellationIncomplete =
    "local recorder cancellation incomplete; original custody retained";
inline constexpr std::string_view kControlOwnerPanicked =
    "local control owner panicked; no clean completion claim";
inline constexpr std::string_view kCleanupRetainsCustody =
    "local terminal cleanup retains original custody";
inline constexpr std::string_view kStartupWithoutReadiness = "local startup ended without readiness";
inline constexpr std::string_view kStartupCancelled = "local RTC startup cancelled";
inline constexpr std::string_view kGlobalStopBeforeTerminal =
    "global stop before genuine local terminal request; cleanup retained";
inline constexpr std::string_view kShutdownRefusedAfterFailure =
    "normal local shutdown refused after runtime failure";
inline constexpr std::string_view kConfigChangedBeforeAck =
    "configuration changed before local applied ACK";
inline constexpr std::string_view kGoRevisionDiffers = "actual local GO revision differs";
inline constexpr std::string_view kStartupConsumerGone =
    "startup consumer disappeared after local GO";
inline constexpr std::string_view kInvalidStartupDeadline = "invalid local startup scope/deadline";
inline constexpr std::string_view kCheckerStartFailed = "checker thread start failed: ";
inline constexpr std::string_view kCheckerCustodyTransfer = "checker initial custody transfer failed";
inline constexpr std::string_view kEmptyCheckerStack = "empty checker thread stack";
inline constexpr std::string_view kRecordingUnavailable = "Recorder not available in this build";
inline constexpr std::string_view kInitialEventsUnavailable =
    "local initial event submission unavailable in this build";

using ControlInstant = std::chrono::steady_clock::time_point;
using ControlAnswer = std::expected<void, std::string>;

// A one-message channel. The sender learns whether a receiver was still there.
struct ControlAnswerCell {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ControlAnswer> value;
};

class ControlAnswerSender {
 public:
  ControlAnswerSender() = default;
  explicit ControlAnswerSender(std::weak_ptr<ControlAnswerCell> cell) : cell_(std::move(cell)) {}
  // False when the receiver has gone or an answer was sent before.
  bool send(ControlAnswer answer);
  bool held() const { return !sent_; }

 private:
  std::weak_ptr<ControlAnswerCell> cell_;
  bool sent_ = false;
};

class ControlAnswerReceiver {
 public:
  explicit ControlAnswerReceiver(std::shared_ptr<ControlAnswerCell> cell)
      : cell_(std::move(cell)) {}
  // The answer, or nothing when none came by `deadline`.
  std::optional<ControlAnswer> wait_until(ControlInstant deadline);

 private:
  std::shared_ptr<ControlAnswerCell> cell_;
};

std::pair<ControlAnswerSender, ControlAnswerReceiver> make_control_answer();

// The terminal requests: cutoff instants, read without waiting.
class TerminalRequests {
 public:
  void send(ControlInstant cutoff);
  std::optional<ControlInstant> try_take();

 private:
  std::mutex mutex_;
  std::deque<ControlInstant> queue_;
};

// Raised (release) whenever the run does not end cleanly; its waiters are woken.
struct CaptureFailureFlag {
  common::StopFlag flag;
  common::Notifier wake;
  void raise() {
    flag.raise();
    wake.notify_all();
  }
  bool raised() const { return flag.is_set(); }
};

// Everything the control thread owns.
struct ControlThreadInputs {
  rtc::LocalLaunchPlan plan;
  std::uint64_t startup_revision = 0;
  // The configuration owner's current configuration; null when it holds none.
  std::function<config::AppliedConfigRef()> desired_config;
  ControlInstant startup_deadline;
  std::shared_ptr<TerminalRequests> terminal_requests = std::make_shared<TerminalRequests>();
  ControlAnswerSender terminal_reply;
  ControlAnswerSender startup_reply;
  common::SharedStopFlag global_stop = common::make_stop_flag();
  std::shared_ptr<CaptureFailureFlag> capture_failure = std::make_shared<CaptureFailureFlag>();
  // The supervisor's audit state; null: the audit batch below when there is one, else the
  // stand-in, which refuses every publication.
  std::shared_ptr<rtc::SupervisorAudit> audit;
  // The owners' audit lanes, the per-source audit state and the event submission.
  std::shared_ptr<rtc::InitialAuditState> audit_batch;
  // Where the initial events go; empty: the audit batch's submission, else a writer that takes
  // an empty list only.
  rtc::InitialEventWriter write_initial_events;
  std::uint64_t persistence_stream = 1;
  // The steps of the owner loop the runtime plugs in.
  rtc::OwnerLoopHooks owner_hooks;
  std::chrono::nanoseconds cleanup_budget{std::chrono::seconds(2)};
  // Receives every whole diagnostic line; empty: standard error.
  std::function<void(std::string_view)> diagnostic;
  // Called at the start of every coordinator pass (a probe for the run's own checks).
  std::function<void()> pass_probe;
};

// The body of the thread; its outcome leaves through the answers, the flag and the lines.
void run_control_thread(ControlThreadInputs inputs);

// Starts "rtc-local-control" (kernel name "rtc-local-ctl") with the body above.
common::IoResult<common::NamedThread> start_control_thread(ControlThreadInputs inputs);

// A request to record while no recorder is built.
std::expected<void, std::string> request_local_recording();

// ----- PCM stream authorities ----------------------------------------------------------------

// The authority one PCM stream is read under, as the parent side keeps it.
struct PcmStreamAuthority {
  bool present = false;
  std::string stream_id;
  std::uint64_t stream_value = 0;
  std::string authority_id;
  std::uint64_t authority_value = 0;
  std::uint32_t number = 0;
  std::uint8_t small_number = 0;
  std::vector<std::uint64_t> words;
  std::uint64_t expiry_ns = 0;
  // [start, end) when the authority has a validity window.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
  bool revoked = false;
};

struct PcmStreamAuthoritySnapshot {
  PcmStreamAuthority authority;
  std::uint64_t taken_ns = 0;
};

// A snapshot when the authority is valid at `now_ns` (non-zero): present, before its expiry and,
// with a window, inside it and not revoked.
std::optional<PcmStreamAuthoritySnapshot> pcm_stream_authority_at(
    const PcmStreamAuthority& authority, std::uint64_t now_ns);
// True when the authority is still valid at `now_ns` (not before the snapshot) and unchanged
// since the snapshot.
bool pcm_stream_authority_still_valid(const PcmStreamAuthority& authority,
                                      const PcmStreamAuthoritySnapshot& snapshot,
                                      std::uint64_t now_ns);

// ----- the supervisor's event and audit batch steps ----------------------------------------

inline constexpr std::string_view kConsumeBeforeReceipt =
    "audit batch cannot consume before original receipt settles";
// An observation older than this, or lying after the snapshot's instant, shows a stale observer.
inline constexpr std::uint64_t kStorageObserverStaleNs = 3'000'000'000;

struct SupervisorEventState {
  std::vector<rtc::AuditEvent> pending_events;  // not handed over yet
  std::uint64_t applied_revision = 0;
  std::optional<rtc::AuditBatch> audit_batch;   // absent until first needed
  std::optional<rtc::AuditReceipt> batch_receipt;
};

// The recording-media observer's last observation and the uptime-raw instant it was made at.
struct StorageObservation {
  std::uint64_t observed_ns = 0;
  persistence::StorageHealth health;
};

// What the context snapshot is built from.
struct EventContextSources {
  // The status model's snapshot of the sources at an instant.
  std::function<nlohmann::json(std::uint64_t)> sources_snapshot;
  // The observer's last observation; nothing when it has made none.
  std::function<std::optional<StorageObservation>()> storage_observation;
};

// The storage-health member of the context snapshot at `now_ns`.
persistence::StorageHealth context_storage_health(const std::optional<StorageObservation>& seen,
                                                  std::uint64_t now_ns);

// Hands the pending events and `events` (the pending list is emptied whatever happens) with a
// context snapshot at `now_ns` to the state store: the number of events handed over, or the
// submission's refusal. The completion goes to the state's batch receipt.
std::expected<std::uint64_t, std::string> submit_event_batch(
    SupervisorEventState& state, std::vector<rtc::AuditEvent> events, std::uint64_t now_ns,
    const EventContextSources& context, status::SubmissionContext& submission,
    persistence::AuditBatch& persistence_audit);

// What one consume step of the audit batch works on besides the supervisor's state.
struct AuditStepInputs {
  rtc::AuditLaneTable& lanes;
  rtc::SourceAuditMap& sources;
  status::SubmissionContext& submission;
  persistence::AuditBatch& persistence_audit;
  rtc::AuditProjectionGate apply_projection;
  std::shared_ptr<rtc::ControlBacking> control_backing;
  std::shared_ptr<rtc::RecorderControlBudget> control_budget;
  std::uint64_t now_ns = 0;
};

// One consume step of the audit batch; refused while its receipt is unsettled. A batch whose
// step left a receipt and holds nothing more is dropped; otherwise it is kept (failed, after a
// failed step).
std::expected<void, std::string> consume_audit_batch(SupervisorEventState& state,
                                                     AuditStepInputs inputs);

}  // namespace server
