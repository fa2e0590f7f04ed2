// The owner of an asynchronous writer shard's storage: set-up sizes and funds the shard's lane,
// rings, registry and scratch memory, opens the recording root and the shard's inventory, starts
// the "pcm-storage" thread and registers the root as the first key; the asynchronous Close hands
// the open segments to a closing task; shutdown closes the root key, lets the storage thread
// drain and joins it, one non-blocking step per call, and refuses to report success while any
// effect is unaccounted for. Runs on the shard's writer thread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/inventory.hpp"
#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "logger/async_io.hpp"
#include "logger/async_segment.hpp"

namespace logger {

inline constexpr std::string_view kDrainNotClean = "original storage drain is not clean";
inline constexpr std::string_view kShutdownRetainsEffects =
    "original storage shutdown retains effects";
inline constexpr std::string_view kSetupNotPristine =
    "async setup requires original pristine shard";
inline constexpr std::string_view kCloseCustodyDiffers =
    "original async Close segment custody differs";

// The storage geometry of one shard: lane slots and rings of N = depth + 2, a registry of
// 4 x file bound + 8 entries, the scratch buffer and the three backings it is funded with.
struct AsyncStorageGeometry {
  std::uint64_t depth = 0;
  std::uint64_t slots = 0;
  std::uint64_t registry_entries = 0;
  std::uint64_t scratch_bytes = 0;
  std::uint64_t metadata_bytes = 0;
  std::uint64_t ring_bytes = 0;
  std::uint64_t data_bytes = 0;
};
common::IoResult<AsyncStorageGeometry> check_async_storage_bounds(std::uint64_t queue_depth,
                                                                  std::uint64_t file_bound);

// A shared budget bound to one owner: a capped counter of units that reservations take and give
// back when they are dropped.
class BoundedBudget : public std::enable_shared_from_this<BoundedBudget> {
 public:
  BoundedBudget(std::string owner, std::uint64_t capacity);
  class Reservation {
   public:
    Reservation() = default;
    Reservation(std::shared_ptr<BoundedBudget> budget, std::uint64_t units);
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();
    std::uint64_t units() const { return units_; }

   private:
    void release();
    std::shared_ptr<BoundedBudget> budget_;
    std::uint64_t units_ = 0;
  };
  // A foreign owner, a closed budget or a sum beyond the capacity is refused.
  common::IoResult<Reservation> reserve(std::string_view owner, std::uint64_t units);
  void close();
  std::uint64_t used() const;

 private:
  mutable std::mutex mutex_;
  std::string owner_;
  std::uint64_t capacity_;
  std::uint64_t used_ = 0;
  bool closed_ = false;
};

// What set-up is given.
struct AsyncWriterSetup {
  std::string root_path;
  std::optional<RecordedMount> root_mount;
  std::string writer_session;  // 32 lower-case hexadecimal digits
  std::string owner_session;   // 32 lower-case hexadecimal digits
  std::string owner_path;
  std::uint64_t queue_depth = 1;
  std::uint64_t file_bound = 1;
  std::int64_t deadline_sec = 0;
  std::int64_t deadline_nsec = 0;
  // The shard's root description: at most 4096, 4096 and 256 bytes.
  std::string identity;
  std::optional<std::string> identity_volume;
  std::optional<std::string> identity_label;
  // The inventory's data directory; none when the shard keeps no inventory.
  std::optional<std::string> inventory_directory;
  std::uint64_t inventory_capacity = archive::kDefaultInventoryCapacity;
  archive::EvidenceRootCheck evidence_root = archive::refuse_without_evidence_root;
  std::shared_ptr<BoundedBudget> metadata_budget;
  std::shared_ptr<BoundedBudget> ring_budget;
  std::shared_ptr<BoundedBudget> data_budget;
};

struct ColdController {
  common::UniqueFd root;
  pthread_t thread{};
};

struct AsyncWriter {
  std::shared_ptr<IoLane> lane;
  StorageKey root_key;
  std::shared_ptr<ColdController> cold_controller;
  common::UniqueFd root;
  std::string root_path;
  std::string owner_path;
  std::string identity;
  std::optional<std::string> identity_volume;
  std::optional<std::string> identity_label;
  AsyncStorageGeometry geometry;
  BoundedBudget::Reservation metadata;
  BoundedBudget::Reservation ring;
  BoundedBudget::Reservation data;
  bool has_inventory = false;
  std::shared_ptr<AsyncLeaseProof> lease;
  std::optional<StorageFuture> root_close;
  bool root_closed = false;
  bool finished = false;
};

// The writer shard as the asynchronous set-up sees it.
struct AsyncShard {
  bool original = true;
  bool pending_reset = false;
  bool owner_present = true;
  std::optional<AsyncWriter> writer;
  // The open segments by output key, with the writer state that owns the current one.
  std::map<std::string, AsyncSegment> open_segments;
};

common::IoResult<void> setup_async_writer(AsyncShard& shard, const AsyncWriterSetup& setup);

// The writer state the shard's segments are written with once set-up has run.
SegmentWriteState async_write_state(const AsyncShard& shard, const AsyncWriterSetup& setup);

// The boxed task of the asynchronous Close: every open segment, in key order.
struct ClosingTask {
  std::vector<std::optional<AsyncSegment>> items;
  std::string root_path;
  bool inventory = false;
};
common::IoResult<ClosingTask> async_close(AsyncShard& shard, std::uint64_t custody);

enum class ShutdownProgress : std::uint8_t { NotYet, Done };
// One step of the shutdown. The writer state (when the shard has one) is checked for effects it
// still retains.
common::IoResult<ShutdownProgress> shutdown_async_storage(AsyncShard& shard,
                                                          const SegmentWriteState* state);

}  // namespace logger
