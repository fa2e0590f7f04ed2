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

#include "common/stop_flag.hpp"
#include "common/thread.hpp"
#include "config/owner.hpp"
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
  // The supervisor's audit state; null: the stand-in, which refuses every publication.
  std::shared_ptr<rtc::SupervisorAudit> audit;
  // Where the initial events go; empty: a writer that takes an empty list only.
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

}  // namespace server
