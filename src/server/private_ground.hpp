// The server's private ground: the runtime and data directories (private to the user, never
// repaired), the two single-instance locks held for the whole run, and the operator token files,
// read only into digests. Everything here runs once on the main thread before any service thread
// exists; the lock holders are shared handles whose last release closes the descriptor and so
// drops the lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "server/option_checks.hpp"

namespace server {

using TokenDigest = std::array<std::uint8_t, 32>;

// Who may use the operator API: read-only after start-up, shared by every request handler. Only
// digests are kept, never the tokens.
struct AccessSettings {
  bool no_login = false;
  std::optional<TokenDigest> admin_digest;  // absent when no_login
  std::optional<TokenDigest> viewer_digest;
};

// One open lock file; the lock lives exactly as long as this descriptor.
class LockFile {
 public:
  explicit LockFile(common::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  common::UniqueFd fd_;
};
using LockHolder = std::shared_ptr<const LockFile>;

inline constexpr std::string_view kRuntimeLockName = "monitor.lock";
inline constexpr std::string_view kDataLockName = "data.lock";

// Creates the directory with its missing parents when it does not exist, then requires a real
// directory (not a link) owned by the effective user without group or other permission bits.
common::IoResult<void> ensure_private_directory(std::string_view path);

// One non-blocking exclusive whole-file open-file-description write lock: 0, or the system's
// error number. The lock belongs to the open file, so two opens in one process conflict too.
// Linux reports a lock held elsewhere as EAGAIN or EACCES; both come back as EAGAIN.
int try_lock_exclusive(int fd);

// A "would block" error becomes a would-block error carrying `message`; others are unchanged.
common::IoError map_lock_conflict(common::IoError error, std::string_view message);

// Takes ownership of an open lock file descriptor.
LockHolder wrap_lock_fd(common::UniqueFd fd);

// Both lock files are opened without waiting (a FIFO in their place cannot hold the start) and
// not through a link as the last component (the open fails with the system's error), and must
// be regular files ("monitor.lock must be a regular file", "data.lock must be a regular file").
// "monitor.lock" in the runtime directory: opened for writing, created 0666 (less the umask),
// never truncated, locked; held elsewhere: "another monitor owns this runtime directory".
common::IoResult<LockHolder> take_runtime_lock(std::string_view runtime_dir);
// "data.lock" in the data directory: opened for reading and writing, created 0600, locked; held
// elsewhere: "another monitor owns this data directory".
common::IoResult<LockHolder> take_data_lock(std::string_view data_dir);

// The identity of "data.lock" recorded when the lock was taken. Device numbers are the full
// 64-bit st_dev of Linux.
struct DataLockIdentity {
  std::uint64_t recorded = 0;  // non-zero when an identity was recorded
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// True only when an identity was recorded and the descriptor's file has its device and inode.
// A descriptor that cannot be inspected does not match; the error is not kept.
bool data_lock_file_matches(const DataLockIdentity& identity, int lock_fd);

// The SHA-256 digest of the operator token in a private, owned regular file (at most one final
// line feed removed; 32 to 256 bytes 0x21..0x7E), or one fixed message that never quotes the
// token. The read buffer is wiped before it is released.
std::expected<TokenDigest, std::string> read_token_digest(std::string_view path);

// The access settings of the effective mode: no-login reads no file; token mode needs the
// administrator file, reads the optional viewer file, and refuses two equal tokens.
std::expected<AccessSettings, std::string> build_access_settings(
    server::AuthMode effective_mode, const std::optional<std::string>& admin_token_file,
    const std::optional<std::string>& viewer_token_file);

}  // namespace server
