// The capture runtime start. Steps 1 to 6 leave no thread behind on failure; from the control
// thread on, every started thread is in the runtime's list before the next step runs, and the
// stop ends and joins them (the control thread when its channel closes, the service threads when
// the service stop flag is raised).
#include "server/capture_runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/clock.hpp"
#include "common/stderr_log.hpp"
#include "ptp/capture_owner.hpp"
#include "ptp/management.hpp"
#include "server/interface_status.hpp"
#include "server/ptp_state.hpp"
#include "server/resources.hpp"
#include "status/publisher.hpp"

namespace server {

namespace {

constexpr std::string_view kControlThreadName = "rtc-local-control";
constexpr std::string_view kObserverThreadName = "interface-status";
constexpr std::string_view kClockHealthThreadName = "clock-health";
constexpr std::string_view kAckTimedOut = "timed out waiting for the control thread";
constexpr std::string_view kAckThreadEnded = "control thread ended without answering";
constexpr std::string_view kPtpCaptureThreadName = "ptp-capture-owner";
constexpr std::string_view kTerminalSendUnavailable = "local terminal waiter unavailable";
constexpr std::string_view kTerminalChannelClosed = "control thread ended";
constexpr std::string_view kTerminalTimedOut = "timed out";
// The control thread wakes this often to sample resources and to see its channel closed.
constexpr auto kControlReceiveSlice = std::chrono::milliseconds(100);
constexpr auto kClockHealthSlice = std::chrono::milliseconds(100);
// The readiness wait is polled so that a control thread that ends unanswered is seen at once.
constexpr auto kReadinessPoll = std::chrono::milliseconds(5);

common::IoError start_error(std::string message) {
  return common::other_io_error(std::move(message));
}

// The process's timing binding handle, passed for both binding arguments of the plan: the
// process id, never 0.
std::uint64_t process_timing_binding() {
  return static_cast<std::uint64_t>(::getpid());
}

// The stand-in control thread: readiness, the not-captured report, resource sampling once a
// second, and the terminal answer that ends it.
void run_local_control(std::shared_ptr<ControlChannel> channel, status::SharedMonitorState monitor,
                       config::AppliedConfigRef config,
                       std::shared_ptr<std::promise<std::string>> ready, bool silent) {
  {
    std::lock_guard lock(monitor->mutex);
    for (const config::SourceConfig& source : config->config.sources) {
      nlohmann::json entry = nlohmann::json::object();
      entry["state"] = "not_captured";
      entry["shared_pcm_available"] = false;
      entry["pcm_error"] = kSourceNotCaptured;
      monitor->state.supervision[source.source_id] = std::move(entry);
    }
  }
  // A silent thread keeps its promise unanswered (not broken) until it ends.
  if (!silent) {
    ready->set_value({});
    ready.reset();
  }
  ResourceSampler sampler = make_resource_sampler();
  std::optional<std::uint64_t> last_sample;
  for (;;) {
    const std::uint64_t now = common::uptime_raw_now_ns();
    if (!last_sample || now - *last_sample >= kResourceSampleIntervalNs) {
      // Sampled outside the state's lock; only the store is under it.
      nlohmann::json document = sample_resources(sampler, {}, now);
      std::lock_guard lock(monitor->mutex);
      monitor->state.resources = std::move(document);
      // The periodic evaluation: a silent or dead capture owner still leads to its alarms.
      evaluate_packet_alarms(monitor->state, now);
      last_sample = now;
    }
    auto request = channel->receive_for(kControlReceiveSlice);
    if (request) {
      request->reply->set_value(TerminalCompletion{common::uptime_raw_now_ns()});
      return;
    }
    if (channel->closed()) return;
  }
}

// Samples the local PTP daemon every poll_ms (waiting in 100 ms steps so that a stop is seen).
void run_clock_health(status::SharedMonitorState monitor, common::SharedStopFlag stop,
                      config::PtpConfig ptp, std::string runtime_dir) {
  ptp::ManagementRequest request;
  {
    std::lock_guard lock(monitor->mutex);
    request.endpoint = monitor->state.model.ptp_monitor.endpoint;
  }
  request.runtime_dir = std::move(runtime_dir);
  request.domain = ptp.domain;
  request.transport_specific = ptp.transport_specific;
  request.timeout_ms = ptp.timeout_ms;
  while (!stop->is_set()) {
    model::PtpReading reading = ptp::sample_linuxptp(request);
    if (stop->is_set()) return;
    apply_ptp_reading(*monitor, std::move(reading));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ptp.poll_ms);
    while (!stop->is_set()) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, kClockHealthSlice));
    }
  }
}

}  // namespace

std::expected<CaptureWorkerSettings, std::string> check_capture_workers(
    const AuditOptions& audit, std::uint16_t saved_io_count, std::uint16_t checker_threads,
    std::optional<node_roles::ProcessingTransport> saved_transport) {
  if (checker_threads < 1 || checker_threads > 64)
    return std::unexpected(std::string(kCheckerThreadCount));
  const std::uint16_t io_owners = std::max<std::uint16_t>(saved_io_count, 1);
  if (audit.io_threads != io_owners) return std::unexpected(std::string(kAuditIoCount));
  if (saved_transport == node_roles::ProcessingTransport::Packet)
    return std::unexpected(std::string(kAuditReplacesPacketTransport));
  CaptureWorkerSettings settings;
  settings.io_owners = io_owners;
  settings.recorder_threads = audit.recorder_threads;
  settings.checker_threads = checker_threads;
  settings.packet_slots_per_io = audit.packet_slots_per_io;
  settings.datagram_bytes = audit.datagram_bytes;
  settings.native_packet_budget_bytes = audit.native_packet_budget_bytes;
  settings.fixed_records_budget_bytes = audit.fixed_records_budget_bytes;
  return settings;
}

std::vector<std::size_t> partition_notification_destinations(std::size_t destinations,
                                                             std::size_t workers,
                                                             std::size_t worker) {
  std::vector<std::size_t> mine;
  if (workers == 0) return mine;
  for (std::size_t i = worker; i < destinations; i += workers) mine.push_back(i);
  return mine;
}

void ControlChannel::send(TerminalRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(request));
  }
  changed_.notify_one();
}

std::optional<ControlChannel::TerminalRequest> ControlChannel::receive_for(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  TerminalRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

void ControlChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool ControlChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

common::IoResult<void> start_capture_runtime(CaptureRuntimeInputs inputs, CaptureRuntime& runtime) {
  if (!inputs.audit) return common::io_failure(start_error(std::string(kAuditOptionsAbsent)));
  auto workers = check_capture_workers(*inputs.audit, inputs.saved_io_count, inputs.checker_threads,
                                       inputs.saved_transport);
  if (!workers) return common::io_failure(start_error(std::move(workers.error())));
  if (!inputs.config)
    return common::io_failure(start_error("applied configuration unavailable at start"));

  // The launch plan, proven against both ceilings before any capture thread exists; nothing was
  // started yet, so a refusal stops nothing.
  rtc::LaunchInputs launch;
  launch.config = inputs.config;
  launch.source_binding = process_timing_binding();
  launch.runtime_binding = launch.source_binding;
  launch.limits.io_owners = workers->io_owners;
  launch.limits.recorder_lanes = workers->recorder_threads;
  launch.limits.checker_threads = workers->checker_threads;
  launch.limits.packet_slots = workers->packet_slots_per_io;
  launch.limits.datagram_bytes = workers->datagram_bytes;
  launch.limits.native_ceiling = workers->native_packet_budget_bytes;
  launch.limits.fixed_ceiling = workers->fixed_records_budget_bytes;
  auto plan = rtc::build_launch_plan(launch, runtime.registrations);
  if (!plan) return common::io_failure(start_error(std::move(plan.error())));
  common::write_stderr_line(plan_summary_line(plan->summary));
  runtime.plan = std::make_shared<rtc::LocalLaunchPlan>(std::move(*plan));

  runtime.control = std::make_shared<ControlChannel>();
  auto ready = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answered = ready->get_future();
  const auto deadline = std::chrono::steady_clock::now() + inputs.readiness_wait;

  auto control = common::start_thread(
      {.name = std::string(kControlThreadName)},
      [channel = runtime.control, monitor = inputs.monitor, config = inputs.config,
       ready = std::move(ready), silent = inputs.silent_control]() mutable {
        run_local_control(std::move(channel), std::move(monitor), std::move(config),
                          std::move(ready), silent);
      });
  if (!control) return common::io_failure(std::move(control.error()));
  runtime.threads.push_back(std::move(*control));

  // A broken promise (the thread ended unanswered) is ready at once; the poll sees it.
  while (answered.wait_for(kReadinessPoll) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= deadline)
      return common::io_failure(
          start_error(std::string(kStartupAckPrefix) + std::string(kAckTimedOut)));
  }
  try {
    if (std::string failure = answered.get(); !failure.empty())
      return common::io_failure(start_error(std::move(failure)));
  } catch (const std::future_error&) {
    return common::io_failure(
        start_error(std::string(kStartupAckPrefix) + std::string(kAckThreadEnded)));
  }
  // The ready mark of the monitoring state belongs to the capture engine's admission, which is
  // not built: the state keeps reading as a server without captured sources.
  // SNMP is not part of this build: nothing starts for it.

  auto observer = common::start_thread({.name = std::string(kObserverThreadName)},
                                       [monitor = inputs.monitor, stop = inputs.service_stop] {
                                         run_interface_status(monitor, stop);
                                       });
  if (!observer) return common::io_failure(std::move(observer.error()));
  runtime.threads.push_back(std::move(*observer));

  if (inputs.packet_observer.enabled) {
    auto owner = common::start_thread(
        {.name = std::string(kPtpCaptureThreadName)},
        [monitor = inputs.monitor, stop = inputs.service_stop, settings = inputs.packet_observer] {
          ptp::run_capture_owner(
              settings,
              [&monitor](const ptp::CaptureEvent& event) {
                publish_ptp_capture_event(*monitor, event);
              },
              *stop);
        });
    if (!owner) return common::io_failure(std::move(owner.error()));
    runtime.threads.push_back(std::move(*owner));
  }
  if (inputs.ptp.enabled) {
    auto clock_health = common::start_thread(
        {.name = std::string(kClockHealthThreadName)},
        [monitor = inputs.monitor, stop = inputs.service_stop, ptp = inputs.ptp,
         runtime_dir = inputs.runtime_dir] { run_clock_health(monitor, stop, ptp, runtime_dir); });
    if (!clock_health) return common::io_failure(std::move(clock_health.error()));
    runtime.threads.push_back(std::move(*clock_health));
  }
  // Notification delivery: the configuration refuses enabled destinations while delivery is not
  // built, so there is no destination and no delivery thread.
  return {};
}

std::expected<TerminalCompletion, std::string> run_local_terminal(CaptureRuntime& runtime,
                                                                  std::optional<Instant> cutoff) {
  if (!runtime.control) return std::unexpected(std::string(kTerminalSendUnavailable));
  auto reply = std::make_shared<std::promise<TerminalCompletion>>();
  std::future<TerminalCompletion> completion = reply->get_future();
  runtime.control->send(ControlChannel::TerminalRequest{reply});
  reply.reset();
  auto receive_for = [&completion](std::chrono::steady_clock::duration left)
      -> std::expected<TerminalCompletion, std::string> {
    if (completion.wait_for(left) != std::future_status::ready)
      return std::unexpected(std::string(kTerminalTimedOut));
    try {
      return completion.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string(kTerminalChannelClosed));
    }
  };
  return await_completion<TerminalCompletion>(receive_for, cutoff,
                                              [] { return std::chrono::steady_clock::now(); });
}

}  // namespace server
