// The start of the in-process capture runtime and of the service threads started with it. The
// control thread "rtc-local-control" owns the packet path and the runtime's parent side (resource
// sampling); the observer, clock-health and delivery threads report into the monitoring state
// until the service stop flag is raised. The main task keeps the control handle and every thread
// in start order, and at the stop settles the terminal sequence before it joins them.
//
// The capture engine itself is not part of this build: the control thread answers readiness and
// the terminal request, admits no source and reports every configured source as not captured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/stop_flag.hpp"
#include "common/thread.hpp"
#include "config/owner.hpp"
#include "config/ptp.hpp"
#include "node_roles/role_set.hpp"
#include "server/local_options.hpp"
#include "server/local_terminal.hpp"
#include "status/state.hpp"

namespace server {

inline constexpr std::string_view kCheckerThreadCount = "checker thread count must be 1..=64";
inline constexpr std::string_view kAuditIoCount =
    "audit I/O count must equal actual saved administrator count (0 means1)";
inline constexpr std::string_view kAuditReplacesPacketTransport =
    "local UDP audit cannot silently replace configured AF_PACKET transport";
inline constexpr std::string_view kAuditOptionsAbsent =
    "single-process runtime options absent; no child fallback";
inline constexpr std::string_view kStartupAckPrefix = "local startup ACK: ";
inline constexpr std::string_view kLocalCorePoisoned = "local Core poisoned";
// Why each configured source is not captured while the capture engine is not built.
inline constexpr std::string_view kSourceNotCaptured =
    "capture engine is not part of this build; source not captured";

struct CaptureWorkerSettings {
  std::uint16_t io_owners = 1;
  std::uint16_t recorder_threads = 1;
  std::uint16_t checker_threads = 1;
  std::uint64_t packet_slots_per_io = 0;
  std::uint64_t datagram_bytes = 0;
  std::uint64_t native_packet_budget_bytes = 0;
  std::uint64_t fixed_records_budget_bytes = 0;
  bool operator==(const CaptureWorkerSettings&) const = default;
};

// The checker count (1 to 64), the audit I/O count against the saved one (0 meaning 1) and the
// saved transport (never the raw-packet one), in that order.
std::expected<CaptureWorkerSettings, std::string> check_capture_workers(
    const AuditOptions& audit, std::uint16_t saved_io_count, std::uint16_t checker_threads,
    std::optional<node_roles::ProcessingTransport> saved_transport);

// The positions (from 0, in settings order) of the destinations one delivery worker serves:
// those whose position modulo the worker count is the worker's index.
std::vector<std::size_t> partition_notification_destinations(std::size_t destinations,
                                                             std::size_t workers,
                                                             std::size_t worker);

// The control thread's answer to the terminal request.
struct TerminalCompletion {
  std::uint64_t completed_monotonic_ns = 0;
};

// The command channel of the control thread: unbounded, many senders, one receiver. Closing it
// ends the control thread at its next receive.
class ControlChannel {
 public:
  struct TerminalRequest {
    std::shared_ptr<std::promise<TerminalCompletion>> reply;
  };
  void send(TerminalRequest request);
  // The next request within the timeout; nothing on time-out or when closed.
  std::optional<TerminalRequest> receive_for(std::chrono::milliseconds timeout);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TerminalRequest> queue_;
  bool closed_ = false;
};

// What the start needs, lent by the main task.
struct CaptureRuntimeInputs {
  std::optional<AuditOptions> audit;
  std::uint16_t saved_io_count = 0;
  std::uint16_t checker_threads = 1;
  std::optional<node_roles::ProcessingTransport> saved_transport;
  config::AppliedConfigRef config;
  // The configuration file's "ptp" group and its "packet_observer".
  config::PtpConfig ptp;
  config::PacketObserverConfig packet_observer;
  // The private runtime directory: the PTP management client binds its socket file there.
  std::string runtime_dir;
  status::SharedMonitorState monitor;
  common::SharedStopFlag service_stop;
  std::string data_dir;
  // How long the start waits for the control thread's readiness answer.
  std::chrono::milliseconds readiness_wait{5000};
  // A test hook: a control thread that never answers readiness.
  bool silent_control = false;
};

// The control handle and the started threads. Filled as the start goes, so that the stop can
// reach what was started even when a later step failed.
struct CaptureRuntime {
  std::shared_ptr<ControlChannel> control;
  std::shared_ptr<TerminalCutoff> terminal = std::make_shared<TerminalCutoff>();
  std::vector<common::NamedThread> threads;  // in start order
  // The launch plan, kept for the control thread; the source registration counter it advanced.
  std::shared_ptr<rtc::LocalLaunchPlan> plan;
  std::uint64_t registrations = 0;
};

// The start, in its fixed order: options, worker check, plan and its summary line, control slot,
// the control thread and its readiness (5 s), the ready mark, the interface observer, the PTP
// capture owner when "packet_observer" is enabled, the clock-health thread when "ptp" is
// enabled, the delivery threads.
common::IoResult<void> start_capture_runtime(CaptureRuntimeInputs inputs, CaptureRuntime& runtime);

// Sends the terminal request and waits for its completion until the cutoff (on a blocking
// worker); the completion or the reason of the failure.
std::expected<TerminalCompletion, std::string> run_local_terminal(CaptureRuntime& runtime,
                                                                  std::optional<Instant> cutoff);

}  // namespace server
