// Ownership of the data directory for the remote alarm acknowledgement ledger: a shared handle
// that proves this process holds "data.lock" of the data directory (and, once the ledger has
// committed it, names the events database the lock file's record belongs to), keeping the
// directory open for its life. One process-wide registry, behind one mutex, makes every request
// for the same lock file share one handle and refuses a second, different claim on it. A handle
// that does not confer ownership is closed from the start and never becomes available again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/poison_mutex.hpp"
#include "common/unique_fd.hpp"
#include "server/private_ground.hpp"

namespace server {

inline constexpr std::string_view kEventsDatabaseName = "events.sqlite3";
inline constexpr std::size_t kOwnershipRecordBytes = 96;
inline constexpr std::size_t kMaxLiveHandles = 64;

// The 96-byte record the ledger writes into "data.lock".
struct OwnershipRecord {
  std::uint8_t kind = 0;  // 1 ownership initialised, 2 ownership committed
  std::uint64_t database_device = 0;
  std::uint64_t database_inode = 0;
  std::array<std::uint8_t, 16> owner_token{};
  bool operator==(const OwnershipRecord&) const = default;
};

enum class DatabaseState : std::uint8_t { Absent, Present, Unavailable };

// What one acquisition found on disk. When database_state is Unavailable the observation does
// not hold and `reason` says why; the other members are then not meaningful.
struct Observation {
  DatabaseState database_state = DatabaseState::Unavailable;
  std::optional<common::IoError> reason;
  std::uint64_t database_device = 0;
  std::uint64_t database_inode = 0;
  std::optional<OwnershipRecord> record;
  std::uint64_t directory_device = 0;
  std::uint64_t directory_inode = 0;
  std::uint64_t lock_device = 0;
  std::uint64_t lock_inode = 0;
};

// The handle's state behind its mutex: the observation and the events database descriptor that
// the ledger stores here once it has opened the database.
struct OwnershipState {
  Observation observation;
  common::UniqueFd database;
};

class RemoteAckOwnership {
 public:
  RemoteAckOwnership(std::string path, server::LockHolder lock, Observation observation,
                     common::UniqueFd directory);

  const std::string& path() const { return path_; }
  const server::LockHolder& lock() const { return lock_; }
  // The data directory from the no-follow walk; -1 when the observation failed.
  int directory_fd() const { return directory_.get(); }

  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  void mark_closed() { closed_.store(true, std::memory_order_release); }

  common::PoisonMutex<OwnershipState>& state() const { return state_; }

 private:
  std::string path_;
  server::LockHolder lock_;
  common::UniqueFd directory_;
  mutable common::PoisonMutex<OwnershipState> state_;
  std::atomic<bool> closed_{false};
};

using SharedOwnership = std::shared_ptr<RemoteAckOwnership>;

// The handle for the data directory and the lock holder that start-up took. Never fails as a
// call: a failure is recorded as an unavailable observation (and the handle is closed).
SharedOwnership acquire_remote_ack_ownership(std::string_view data_dir,
                                             const server::LockHolder& lock);

// Proves that the descriptor's open file description holds an exclusive whole-file lock.
common::IoResult<void> verify_exclusive_lock(int fd);

// The record in the lock file: nothing for an empty file; any size but 0 or 96, or a record that
// fails its checks, gives "remote ACK database ownership unavailable"; read errors are the
// system's.
common::IoResult<std::optional<OwnershipRecord>> read_ownership_record(int lock_fd);

// The 96 bytes of a record, digest included.
std::array<std::uint8_t, kOwnershipRecordBytes> encode_ownership_record(
    const OwnershipRecord& record);

// Checks that what the handle holds still proves ownership: descriptors close-on-exec, the
// directory path and "data.lock" (and "events.sqlite3" when a database is held) naming exactly
// the recorded objects. Fails with "remote ACK database ownership unavailable" or a system error.
common::IoResult<void> revalidate_ownership(const RemoteAckOwnership& handle);

}  // namespace server
