// The software analysis service's lifecycle: the shared handle that the serve path, the owner
// threads and the status readers hold, the start of the one to four "monitor-analysis-" owner
// threads with their start-up barrier and activation, the abort, and the stop that joins the
// owners and closes the input accounting with a receipt. Every field of the handle is a single
// atomic; nothing here takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio_monitor/owner.hpp"
#include "audio_monitor/software.hpp"
#include "common/stop_flag.hpp"
#include "common/thread.hpp"

namespace audio_monitor {

enum class AnalysisLifecycle : std::uint8_t { Starting, Running, Draining, Failed, Joined };

struct LifecycleReceipt {
  std::uint64_t accepted = 0;
  std::uint64_t handled = 0;
  std::uint64_t discarded = 0;
  std::uint64_t failed = 0;
  std::uint64_t residual = 0;
  bool operator==(const LifecycleReceipt&) const = default;
};

inline constexpr std::size_t kOwnerStackBytes = 2'097'152;
inline constexpr std::string_view kOwnerThreadPrefix = "monitor-analysis-";

struct Handle {
  common::SharedStopFlag failure;  // shared with other services; raised by an abort
  common::SharedNotifier stop_notifier = common::make_notifier();
  std::uint8_t owner_count = 1;
  std::atomic<std::uint8_t> lifecycle{static_cast<std::uint8_t>(AnalysisLifecycle::Starting)};
  std::atomic<std::uint8_t> started_mask{0};
  std::atomic<std::uint8_t> running_mask{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> clean{false};
  // Set once by the join; the flag is stored after the receipt with release order.
  LifecycleReceipt receipt;
  std::atomic<bool> has_receipt{false};

  AnalysisLifecycle state() const {
    return static_cast<AnalysisLifecycle>(lifecycle.load(std::memory_order_acquire));
  }
  bool is_failed() const { return failed.load(std::memory_order_acquire); }
};

// The count is 1..4 (the caller checks it).
std::shared_ptr<Handle> new_handle(std::uint8_t owner_count, common::SharedStopFlag failure);

// What an owner thread hands back to the joiner.
struct OwnerOutcome {
  AnalysisWorker worker;
  bool clean = false;
};

struct OwnerThread {
  common::NamedThread thread;
  std::shared_ptr<std::optional<OwnerOutcome>> outcome;
};

struct AnalysisService {
  std::vector<OwnerThread> owners;  // in spawn order
  WorkerContext context;
  std::shared_ptr<Handle> handle;
  bool joined = false;
};

inline constexpr std::string_view kOwnerCountText = "analysis owner count must be1..4";
inline constexpr std::string_view kRuntimeAlreadyUsed = "analysis runtime already used";
inline constexpr std::string_view kWorkersNotExact =
    "analysis workers must be exact unique owners of this Handle";
inline constexpr std::string_view kStartupBarrierFailed = "analysis startup barrier failed";
inline constexpr std::string_view kAdmissionNotUnopened =
    "analysis admission is not unopened startup state";
inline constexpr std::string_view kFailedBeforeActivation =
    "analysis startup failed before activation";
inline constexpr std::string_view kLifecycleIncomplete = "analysis lifecycle incomplete";

// Tests shorten the barrier; the service's own value is 2 s.
struct StartOptions {
  std::chrono::nanoseconds barrier = std::chrono::seconds(2);
  // Runs on each owner thread before it marks itself started (tests delay an owner with it).
  std::function<void(std::uint64_t)> before_start;
};

std::expected<AnalysisService, std::string> start_analysis(
    const std::shared_ptr<Handle>& handle, std::vector<AnalysisWorker> workers,
    const WorkerContext& context, std::optional<SoftwareCoordinator> coordinator,
    const StartOptions& options = {});

std::expected<void, std::string_view> stop_and_join(AnalysisService& service, bool graceful);

void abort_analysis(Handle& handle, ContextShared& shared);
void wake_owners(ContextShared& shared);
std::expected<void, std::string_view> open_admission(ContextShared& shared);
void abandon_analysis(WorkerContext& context);

// The node-roles view's "analysis" member.
nlohmann::json write_worker_status(const Handle& handle, std::uint8_t desired_workers);

}  // namespace audio_monitor
