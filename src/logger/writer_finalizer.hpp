// Sealed finalisation: a full segment leaves the writer thread for the "pcm-finalize" worker,
// which commits one job at a time while the writer goes on with the key's next segment. The
// writer keeps a small table of the keys whose sealed segment the worker still owns; a key in
// it cannot be rolled and its next segment cannot be filled until the completion is taken in.
// The writer never waits on the worker: a submission is a non-blocking offer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/inventory.hpp"
#include "common/error.hpp"
#include "common/thread.hpp"
#include "logger/writer.hpp"

namespace logger {

inline constexpr std::string_view kFinalizerUnavailable = "sealed finalizer unavailable";
inline constexpr std::string_view kSealedTargetBound = "sealed target identity bound";
inline constexpr std::string_view kPriorTargetOwned = "prior target finalization still owned";
inline constexpr std::string_view kFinalizerCapacity = "sealed finalizer capacity";
inline constexpr std::string_view kTicketExhausted = "sealed ticket exhausted";
inline constexpr std::string_view kFinalizerQueueFull = "sealed finalizer queue full";
inline constexpr std::string_view kFinalizerWorkerLost = "sealed finalizer worker lost";
inline constexpr std::string_view kWriterOwnsFinalization = "sealed writer still owns finalization";
inline constexpr std::size_t kSealedKeyMaxBytes = 768;

// A full segment to commit.
struct SealedJob {
  OpenSegment segment;
  std::optional<std::string> archive_owner;
};

struct SealedRefusal {
  SealedJob job;
  std::string key;
  std::string text;
};

struct SealedCompletion {
  std::uint64_t ticket = 0;
  std::string key;
  common::IoResult<WriterEffect> result;
};

struct PendingTarget {
  std::string key;
  std::uint64_t ticket = 0;
  std::uint8_t state = 0;
};

// The channel between one writer thread and its worker.
struct SealedChannel {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::uint64_t, SealedJob>> jobs;
  std::deque<SealedCompletion> completions;
  std::size_t capacity = 0;
  bool stopping = false;
  bool receiver_closed = false;
};

class SealedFinalizer {
 public:
  // The pending-target table has `slots` entries; the queue holds `queue_capacity` jobs.
  SealedFinalizer(std::size_t slots, std::size_t queue_capacity);
  ~SealedFinalizer();
  SealedFinalizer(const SealedFinalizer&) = delete;
  SealedFinalizer& operator=(const SealedFinalizer&) = delete;

  // True while the key's sealed segment is still owned by the worker.
  bool pending(std::string_view key) const;
  bool any_pending() const;
  // True when a submission may still be accepted.
  bool accepting() const { return !worker_lost_ && channel_ != nullptr; }
  bool worker_lost() const { return worker_lost_; }
  std::uint64_t counter() const { return counter_; }
  const std::vector<std::optional<PendingTarget>>& table() const { return table_; }

  // Asks the worker to end after the jobs it holds; it closes the receiving side on its way out.
  void stop_worker();
  // stop_worker, then waits for the worker to end.
  void stop_and_join() {
    stop_worker();
    if (worker_.joinable()) worker_.join();
  }

 private:
  friend std::expected<std::uint64_t, SealedRefusal> submit_sealed(SealedFinalizer&, std::string,
                                                                   SealedJob);
  friend common::IoResult<std::shared_ptr<SealedFinalizer>> start_sealed_finalizer(
      std::size_t, std::size_t, std::unique_ptr<archive::Inventory>);
  friend std::vector<SealedCompletion> take_sealed_completions(LoggerWriter&);
  friend std::vector<SealedCompletion> wait_sealed_idle(LoggerWriter&);

  std::vector<std::optional<PendingTarget>> table_;
  std::uint64_t counter_ = 0;
  bool worker_lost_ = false;
  std::shared_ptr<SealedChannel> channel_;
  common::NamedThread worker_;
};

// Starts the "pcm-finalize" worker. It commits with its own inventory connection when one is
// given (a connection serves one thread), else without an inventory.
common::IoResult<std::shared_ptr<SealedFinalizer>> start_sealed_finalizer(
    std::size_t slots, std::size_t queue_capacity,
    std::unique_ptr<archive::Inventory> worker_inventory = nullptr);

// The ticket of the accepted job, or the refusal with the job handed back unchanged.
std::expected<std::uint64_t, SealedRefusal> submit_sealed(SealedFinalizer& finalizer,
                                                          std::string key, SealedJob job);

// The completions the worker has finished so far; each empties its slot.
std::vector<SealedCompletion> take_sealed_completions(LoggerWriter& writer);

// Waits (bounded by the worker's own progress) until no slot is taken, taking completions in.
std::vector<SealedCompletion> wait_sealed_idle(LoggerWriter& writer);

// The drain of a stopping writer: every open segment in key order. Refused while sealed work
// is pending; the first error wins and later keys are still finalised.
common::IoResult<WriterEffects> finalise_all(LoggerWriter& writer);

}  // namespace logger
