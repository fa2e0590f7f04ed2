// The analysis service's lifecycle. The start spins (with processor yields, bounded by the
// barrier) until every owner has begun, then opens the admission and activates; any failure
// after the checks aborts and joins what it spawned, so a failed start leaves nothing running.
// The join closes the books only when the admission was closed with nothing in flight and every
// accepted block was settled exactly once.
#include "audio_monitor/service.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"

namespace audio_monitor {

namespace {

constexpr std::uint8_t service_lifecycle_value(AnalysisLifecycle l) { return static_cast<std::uint8_t>(l); }

std::string_view service_lifecycle_name(AnalysisLifecycle l) {
  switch (l) {
    case AnalysisLifecycle::Starting: return "starting";
    case AnalysisLifecycle::Running: return "running";
    case AnalysisLifecycle::Draining: return "draining";
    case AnalysisLifecycle::Failed: return "failed";
    case AnalysisLifecycle::Joined: return "joined";
  }
  return "failed";
}

std::string service_decimal(std::uint64_t value) { return std::to_string(value); }

std::uint8_t service_all_owners(std::uint8_t count) {
  return static_cast<std::uint8_t>((1u << count) - 1);
}

void service_close_admission(AdmissionState& admission) {
  admission.word.fetch_or(kAdmissionClosed | kAdmissionStopped, std::memory_order_acq_rel);
}

// Runs on each owner thread.
void service_run_owner_thread(const std::shared_ptr<Handle>& handle, WorkerContext context,
                      AnalysisWorker worker, std::uint64_t index,
                      std::optional<SoftwareCoordinator> coordinator,
                      std::function<void(std::uint64_t)> before_start,
                      const std::shared_ptr<std::optional<OwnerOutcome>>& outcome) {
  if (before_start) before_start(index);
  const auto bit = static_cast<std::uint8_t>(1u << index);
  // The bit leaves the running mask however the body ends.
  struct RunningBit {
    Handle& handle;
    std::uint8_t bit;
    ~RunningBit() {
      handle.running_mask.fetch_and(static_cast<std::uint8_t>(~bit), std::memory_order_seq_cst);
    }
  };
  handle->running_mask.fetch_or(bit, std::memory_order_seq_cst);
  handle->started_mask.fetch_or(bit, std::memory_order_seq_cst);
  RunningBit running{*handle, bit};
  const bool clean =
      run_owner_loop(*handle, worker, bit, coordinator ? &*coordinator : nullptr);
  if (!clean) abort_analysis(*handle, *context);
  *outcome = OwnerOutcome{std::move(worker), clean};
}

}  // namespace

std::shared_ptr<Handle> new_handle(std::uint8_t owner_count, common::SharedStopFlag failure) {
  auto handle = std::make_shared<Handle>();
  handle->owner_count = owner_count;
  handle->failure = failure ? std::move(failure) : common::make_stop_flag();
  return handle;
}

void wake_owners(ContextShared& shared) { wake_software_owners(shared); }

void abort_analysis(Handle& handle, ContextShared& shared) {
  handle.failed.store(true, std::memory_order_seq_cst);
  std::uint8_t seen = handle.lifecycle.load(std::memory_order_acquire);
  while (seen != service_lifecycle_value(AnalysisLifecycle::Joined) &&
         !handle.lifecycle.compare_exchange_weak(seen, service_lifecycle_value(AnalysisLifecycle::Failed),
                                                 std::memory_order_seq_cst)) {
  }
  handle.failure->raise();
  shared.lifecycle_available.store(false, std::memory_order_release);
  service_close_admission(*shared.admission);
  wake_owners(shared);
  wake_owners(shared);
  handle.stop_notifier->notify_all();
}

std::expected<void, std::string_view> open_admission(ContextShared& shared) {
  std::uint64_t unopened = kAdmissionClosed;
  if (!shared.admission->word.compare_exchange_strong(unopened, 0, std::memory_order_acq_rel))
    return std::unexpected(kAdmissionNotUnopened);
  return {};
}

void abandon_analysis(WorkerContext& context) {
  ContextShared& shared = *context;
  shared.lifecycle_available.store(false, std::memory_order_release);
  service_close_admission(*shared.admission);
  wake_owners(shared);
  {
    std::lock_guard lock(shared.publication_mutex);
    shared.publications.clear();
  }
  retire_all_evidence(context);
  shared.change.bump();
}

std::expected<AnalysisService, std::string> start_analysis(
    const std::shared_ptr<Handle>& handle, std::vector<AnalysisWorker> workers,
    const WorkerContext& context, std::optional<SoftwareCoordinator> coordinator,
    const StartOptions& options) {
  const std::size_t count = workers.size();
  if (count < 1 || count > 4 || count != handle->owner_count)
    return std::unexpected(std::string(kOwnerCountText));
  if (handle->state() != AnalysisLifecycle::Starting ||
      handle->started_mask.load(std::memory_order_acquire) != 0 || handle->is_failed())
    return std::unexpected(std::string(kRuntimeAlreadyUsed));
  std::vector<std::uint64_t> indices;
  for (const AnalysisWorker& worker : workers) {
    indices.push_back(worker.owner);
    if (!worker.context.shared ||
        worker.context.shared->admission != context.shared->admission)
      return std::unexpected(std::string(kWorkersNotExact));
  }
  std::sort(indices.begin(), indices.end());
  for (std::size_t i = 0; i < count; ++i)
    if (indices[i] != i) return std::unexpected(std::string(kWorkersNotExact));

  AnalysisService service;
  service.context = context;
  service.handle = handle;
  const auto undo = [&](std::string error) -> std::expected<AnalysisService, std::string> {
    abort_analysis(*handle, *context);
    (void)stop_and_join(service, false);
    return std::unexpected(std::move(error));
  };

  for (AnalysisWorker& worker : workers) {
    const std::uint64_t index = worker.owner;
    auto outcome = std::make_shared<std::optional<OwnerOutcome>>();
    std::optional<SoftwareCoordinator> own_coordinator;
    if (index == 0) own_coordinator = coordinator;
    common::ThreadOptions thread_options;
    thread_options.name = std::string(kOwnerThreadPrefix) + std::to_string(index);
    thread_options.stack_size = kOwnerStackBytes;
    auto thread = common::start_thread(
        std::move(thread_options),
        [handle, context, worker = std::move(worker), index,
         own_coordinator = std::move(own_coordinator), before = options.before_start,
         outcome]() mutable {
          service_run_owner_thread(handle, context, std::move(worker), index, std::move(own_coordinator),
                           std::move(before), outcome);
        });
    if (!thread) return undo(thread.error().message());
    service.owners.push_back({std::move(*thread), std::move(outcome)});
  }

  const std::uint8_t all = service_all_owners(static_cast<std::uint8_t>(count));
  const std::uint64_t deadline =
      common::uptime_raw_now_ns() + static_cast<std::uint64_t>(options.barrier.count());
  for (;;) {
    if ((handle->started_mask.load(std::memory_order_acquire) & all) == all) break;
    if (handle->is_failed() || common::uptime_raw_now_ns() >= deadline)
      return undo(std::string(kStartupBarrierFailed));
    sched_yield();
  }
  if (!open_admission(*context)) return undo(std::string(kAdmissionNotUnopened));
  std::uint8_t starting = service_lifecycle_value(AnalysisLifecycle::Starting);
  if (!handle->lifecycle.compare_exchange_strong(starting,
                                                 service_lifecycle_value(AnalysisLifecycle::Running),
                                                 std::memory_order_seq_cst))
    return undo(std::string(kFailedBeforeActivation));
  wake_owners(*context);
  return service;
}

std::expected<void, std::string_view> stop_and_join(AnalysisService& service, bool graceful) {
  Handle& handle = *service.handle;
  ContextShared& shared = *service.context;
  AdmissionState& admission = *shared.admission;
  if (service.joined) {
    if (handle.clean.load(std::memory_order_acquire)) return {};
    return std::unexpected(kLifecycleIncomplete);
  }
  service_close_admission(admission);
  wake_owners(shared);
  if (graceful && !handle.is_failed()) {
    std::uint8_t running = service_lifecycle_value(AnalysisLifecycle::Running);
    if (!handle.lifecycle.compare_exchange_strong(running,
                                                  service_lifecycle_value(AnalysisLifecycle::Draining),
                                                  std::memory_order_seq_cst))
      abort_analysis(handle, shared);
    wake_owners(shared);
  } else {
    abort_analysis(handle, shared);
  }

  std::vector<AnalysisWorker> returned;
  for (OwnerThread& owner : service.owners) {
    if (!owner.thread.joinable()) continue;
    const bool returned_normally = owner.thread.join();
    if (!returned_normally || !*owner.outcome || !(*owner.outcome)->clean)
      abort_analysis(handle, shared);
    if (*owner.outcome) returned.push_back(std::move((*owner.outcome)->worker));
  }

  bool may_close = graceful && !handle.is_failed() && is_admission_closed_idle(admission);
  {
    const std::uint64_t accepted = admission.accepted.load(std::memory_order_acquire);
    std::uint64_t settled = 0;
    const bool overflow =
        __builtin_add_overflow(admission.handled.load(std::memory_order_acquire),
                               admission.discarded.load(std::memory_order_acquire), &settled) ||
        __builtin_add_overflow(settled, admission.failed.load(std::memory_order_acquire),
                               &settled);
    if (!may_close || overflow || settled != accepted) {
      may_close = false;
      abandon_analysis(service.context);
    }
  }
  const bool closed_idle = is_admission_closed_idle(admission);
  if (closed_idle) discard_ready_inputs(shared.cells);

  LifecycleReceipt receipt;
  receipt.accepted = admission.accepted.load(std::memory_order_acquire);
  receipt.handled = admission.handled.load(std::memory_order_acquire);
  receipt.discarded = admission.discarded.load(std::memory_order_acquire);
  receipt.failed = admission.failed.load(std::memory_order_acquire);
  std::uint64_t sum = 0;
  const bool overflow = __builtin_add_overflow(receipt.handled, receipt.discarded, &sum) ||
                        __builtin_add_overflow(sum, receipt.failed, &sum);
  receipt.residual = overflow || sum > receipt.accepted ? UINT64_MAX : receipt.accepted - sum;
  std::uint64_t handled_discarded = 0;
  const bool pair_overflow =
      __builtin_add_overflow(receipt.handled, receipt.discarded, &handled_discarded);
  const bool clean = may_close && receipt.failed == 0 && receipt.residual == 0 && !overflow &&
                     !pair_overflow && handled_discarded == receipt.accepted;
  if (is_admission_closed_idle(admission) && !handle.has_receipt.load(std::memory_order_acquire)) {
    handle.receipt = receipt;
    handle.has_receipt.store(true, std::memory_order_release);
  }
  returned.clear();
  handle.clean.store(clean, std::memory_order_seq_cst);
  handle.lifecycle.store(service_lifecycle_value(AnalysisLifecycle::Joined), std::memory_order_seq_cst);
  service.joined = true;
  if (clean) return {};
  return std::unexpected(kLifecycleIncomplete);
}

nlohmann::json write_worker_status(const Handle& handle, std::uint8_t desired_workers) {
  const AnalysisLifecycle lifecycle = handle.state();
  const std::uint8_t all = service_all_owners(handle.owner_count);
  const std::uint8_t running = handle.running_mask.load(std::memory_order_acquire);
  const bool unhealthy =
      handle.is_failed() || (lifecycle == AnalysisLifecycle::Running && running != all);
  const AnalysisLifecycle shown =
      unhealthy && lifecycle != AnalysisLifecycle::Joined ? AnalysisLifecycle::Failed : lifecycle;

  nlohmann::json view = nlohmann::json::object();
  view["desired_workers"] = desired_workers;
  view["startup_requested_workers"] = handle.owner_count;
  view["state"] = service_lifecycle_name(shown);
  view["lifecycle"] = nullptr;
  if (lifecycle == AnalysisLifecycle::Joined && handle.has_receipt.load(std::memory_order_acquire)) {
    const LifecycleReceipt& r = handle.receipt;
    view["lifecycle"] = {{"accepted", service_decimal(r.accepted)},   {"handled", service_decimal(r.handled)},
                         {"discarded", service_decimal(r.discarded)}, {"failed", service_decimal(r.failed)},
                         {"residual", service_decimal(r.residual)}};
  }
  view["effective"] = nullptr;
  if ((shown == AnalysisLifecycle::Running || shown == AnalysisLifecycle::Draining) &&
      running == all && !unhealthy) {
    nlohmann::json ids = nlohmann::json::array();
    for (std::uint8_t i = 0; i < handle.owner_count; ++i) ids.push_back(i);
    view["effective"] = {
        {"workers", handle.owner_count}, {"owner_ids", ids}, {"coordinator_owner", 0}};
  }
  view["queue_cells"] = kIngressCells;
  view["queue_bytes"] = kIngressQueueBytes;
  view["stack_bytes_per_owner"] = kOwnerStackBytes;
  if (lifecycle == AnalysisLifecycle::Joined)
    view["terminal_outcome"] = handle.clean.load(std::memory_order_acquire) ? "clean" : "incomplete";
  else if (unhealthy)
    view["terminal_outcome"] = "incomplete";
  else
    view["terminal_outcome"] = nullptr;
  return view;
}

}  // namespace audio_monitor
