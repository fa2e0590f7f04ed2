// The "pcm-storage" thread of an asynchronous writer shard: it holds every descriptor the shard
// uses (the recording root, segment directories, segment and intent files) and the shard's
// inventory connection, executes the lane's requests one at a time in arrival order and answers
// each with a completion. Descriptors never leave the thread; the writer names them by key, and
// a key whose registry entry was reused answers "foreign or stale storage file". Also the
// synchronous removal of a quota intent file that cleanup and recovery run outside the thread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/inventory.hpp"
#include "common/error.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"
#include "logger/async_io.hpp"

namespace logger {

inline constexpr std::size_t kStorageScratchBytes = 81920;
inline constexpr std::size_t kStorageHashReadBytes = 65536;

inline constexpr std::string_view kForeignStorageKey = "foreign or stale storage file";
inline constexpr std::string_view kInvalidGeneratedName = "invalid generated storage filename";
inline constexpr std::string_view kTruncatedWhileHashing = "storage file truncated while hashing";
inline constexpr std::string_view kChangedBeforeVerification =
    "storage file changed before verification";
inline constexpr std::string_view kSingleLinkRequired =
    "storage identity requires a single-link regular file";
inline constexpr std::string_view kUnsafeIntentInspection = "unsafe intent inspection";
inline constexpr std::string_view kMissingStorageInventory = "missing storage inventory";

// What the storage thread is built with besides its rings.
struct StorageWorkerOptions {
  std::uint64_t registry_entries = 8;
  // The shard's inventory (none when the shard keeps none) and the check of its evidence root.
  std::optional<archive::Inventory> inventory;
  archive::EvidenceRootCheck evidence_root = archive::refuse_without_evidence_root;
};

// Builds the rings, the client and the lane of depth + 2 slots, takes the worker's identity from
// the process-wide counter and starts "pcm-storage". On error nothing is left running.
common::IoResult<std::shared_ptr<IoLane>> spawn_pcm_storage(std::uint64_t depth,
                                                            std::uint64_t admission_bound,
                                                            StorageWorkerOptions options);

// Starts "pcm-storage" on the given rings with the worker identity `root`; the report is
// filled when the thread ends.
common::IoResult<common::NamedThread> start_storage_thread(
    std::uint64_t root, rtc::SpscConsumer<StorageRequest> submissions,
    rtc::SpscProducer<StorageCompletion> completions, StorageWorkerOptions options,
    std::shared_ptr<StorageExitReport> report);

// The next worker identity of the process ("storage domain exhausted" at the end).
common::IoResult<std::uint64_t> next_storage_root();

// The identity of an open descriptor as the storage thread reports it.
common::IoResult<StorageFileIdentity> storage_identity_of(int fd);

// Removes "<intent id>.intent" of the directory outside the storage thread: when a cold
// controller is named the caller must be that thread; the file must be a single-link regular
// file of the effective user, at most 8192 bytes, not writable by group or others, naming its
// "source_id", unchanged between two readings. The removal is charged to the source's quota.
common::IoResult<void> remove_quota_intent(int directory_fd, std::string_view intent_id,
                                           std::optional<pthread_t> cold_controller);

}  // namespace logger
