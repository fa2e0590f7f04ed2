// The archive inventory: one SQLite database beside the service's data that lists every segment
// pair a writer commits. A pair is first reserved (its row inserted unconfirmed) before its
// manifest exists and confirmed once the manifest and its directory are durable, so a row that
// stays unconfirmed marks an attempt that never completed. Every write runs in its own
// "BEGIN IMMEDIATE" transaction after a check that neither the database file nor its directory
// was replaced since the connection was opened. A connection belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace archive {

inline constexpr std::string_view kInventoryFileName = "archive-inventory.sqlite";
inline constexpr std::uint64_t kDefaultInventoryCapacity = 1'000'000;

inline constexpr std::string_view kInventoryReplaced = "inventory database replaced";
inline constexpr std::string_view kInventoryParentReplaced = "inventory parent replaced";
inline constexpr std::string_view kInventoryCapacityReached = "archive inventory capacity reached";
inline constexpr std::string_view kInventoryUnowned = "unowned pair cannot enter writer inventory";
inline constexpr std::string_view kInventoryRetargeted = "inventory identity cannot be retargeted";
inline constexpr std::string_view kInventoryCountInvalid = "invalid inventory count";
inline constexpr std::string_view kInventoryAboveCapacity =
    "inventory row count exceeds configured capacity";
inline constexpr std::string_view kInventoryReservationMissing =
    "inventory commit reservation missing or changed";
inline constexpr std::string_view kInventoryCounterCorrupt =
    "inventory counter overflow or corruption";
inline constexpr std::string_view kMissingEvidenceRoot = "missing evidence root identity";

// What the writer counts of its inventory work.
struct InventoryStatistics {
  std::uint64_t reserved = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t pruned = 0;
};

// What the capacity check found.
struct InventoryCapacity {
  std::uint64_t rows = 0;
  bool retired_rows = false;
};

class Inventory {
 public:
  // Opens "archive-inventory.sqlite" in the data directory (made 0700 when absent), creating
  // its tables; the root descriptor names the recording root the rows belong to.
  static common::IoResult<Inventory> open_or_create(
      std::string_view data_directory, int root_fd, std::string_view owner,
      std::uint64_t capacity = kDefaultInventoryCapacity);
  // The same checks on an inventory that must already exist; nothing is initialised.
  static common::IoResult<Inventory> open_existing(
      std::string_view data_directory, int root_fd, std::string_view owner,
      std::uint64_t capacity = kDefaultInventoryCapacity);

  // The file and its directory are still the ones opened.
  common::IoResult<void> ensure_unreplaced() const;
  // ensure_unreplaced, then "BEGIN IMMEDIATE".
  common::IoResult<common::SqliteTransaction> begin_write();
  // Counts the rows against the capacity inside the caller's transaction.
  common::IoResult<InventoryCapacity> check_capacity();
  // The check the asynchronous writer runs before it opens a segment: the replacement check and
  // the capacity check inside a "BEGIN DEFERRED" transaction.
  common::IoResult<InventoryCapacity> check_capacity_deferred();

  // The recording root as "<device>:<inode>" in lower-case hexadecimal.
  const std::string& root_key() const { return root_key_; }
  // The writer's storage context: the SHA-256 of the root key, ":" and the owner.
  const std::string& context() const { return context_; }
  const std::string& owner() const { return owner_; }
  std::uint64_t capacity() const { return capacity_; }
  const std::string& path() const { return path_; }
  common::SqliteConnection& connection() { return connection_; }

 private:
  Inventory(common::SqliteConnection connection, std::string directory, std::string path,
            std::string root_key, std::string owner, std::uint64_t capacity);
  static common::IoResult<Inventory> open(std::string_view data_directory, int root_fd,
                                          std::string_view owner, std::uint64_t capacity,
                                          bool create);

  common::SqliteConnection connection_;
  std::string directory_;
  std::string path_;
  std::string root_key_;
  std::string context_;
  std::string owner_;
  std::uint64_t capacity_;
  std::uint64_t file_dev_ = 0, file_ino_ = 0, dir_dev_ = 0, dir_ino_ = 0;
};

// Reserves the pair of a PCM manifest (its file bytes): the row is inserted unconfirmed, or an
// identical reservation is kept. At capacity the oldest retired row makes room.
common::IoResult<void> reserve_inventory_pair(Inventory& inventory, std::string_view manifest,
                                              InventoryStatistics* statistics = nullptr);
// Confirms the reserved row of the manifest: commit_confirmed 1, finding "committed".
common::IoResult<void> confirm_inventory_pair(Inventory& inventory, std::string_view manifest,
                                              InventoryStatistics* statistics = nullptr);

// The check that the inventory's storage context still holds through the evidence root; archive
// access supplies it. The stand-in refuses every context with kMissingEvidenceRoot.
using EvidenceRootCheck = std::function<common::IoResult<void>(Inventory&, int directory_fd)>;
common::IoResult<void> refuse_without_evidence_root(Inventory& inventory, int directory_fd);

// The kind of an error and a description of at most 192 bytes (cut at a character boundary).
struct DescribedError {
  common::IoErrorKind kind;
  std::string text;
};
DescribedError describe_io_error(const common::IoError& error);

}  // namespace archive
