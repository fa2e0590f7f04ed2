// Private directories, single-instance locks and token files of the server start-up.
#include "server/private_ground.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/ids.hpp"

namespace server {

namespace {

constexpr std::string_view kDirectoryNotPrivate =
    "directory must be owned by this user and mode0700";
constexpr std::string_view kRuntimeDirectoryOwned = "another monitor owns this runtime directory";
constexpr std::string_view kDataDirectoryOwned = "another monitor owns this data directory";
constexpr std::string_view kRuntimeLockNotRegular = "monitor.lock must be a regular file";
constexpr std::string_view kDataLockNotRegular = "data.lock must be a regular file";
constexpr std::string_view kCannotOpenToken = "cannot open private token file";
constexpr std::string_view kCannotInspectToken = "cannot inspect token file";
constexpr std::string_view kTokenFileNotPrivate =
    "token file must be a private, owned regular file";
constexpr std::string_view kCannotReadToken = "cannot read token";
constexpr std::string_view kOversizedToken = "oversized token file";
constexpr std::string_view kTokenShape = "operator token must be 32..256 printable ASCII bytes";
constexpr std::string_view kAdminTokenRequired = "authenticated mode requires --admin-token-file";
constexpr std::string_view kTokensMustDiffer = "administrator and viewer tokens must differ";

// A file of 257 bytes holds the longest token and its line feed.
constexpr std::size_t kTokenFileMaxBytes = 257;
// One byte more than the longest file, so growth after the status check is noticed.
constexpr std::size_t kTokenBufferBytes = 258;
constexpr std::size_t kTokenMinBytes = 32;
constexpr std::size_t kTokenMaxBytes = 256;

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path.push_back('/');
  path.append(name);
  return path;
}

// mkdir -p: each missing ancestor first, a directory that appeared meanwhile is fine.
common::IoResult<void> create_directory_all(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      auto parent = create_directory_all(path.substr(0, slash));
      if (!parent) return parent;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  return common::io_failure(common::IoError::from_errno(err));
}

// Opens without following a link as the last component (the open fails with the system's
// error) and without waiting, so that a FIFO or a device in the lock's place cannot hold the
// start, and locks. Anything but a regular file is refused with `not_regular`.
common::IoResult<LockHolder> open_and_lock(const std::string& path, int flags, mode_t mode,
                                           std::string_view conflict,
                                           std::string_view not_regular) {
  common::UniqueFd fd(
      ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) {
    const int err = errno;
    // A FIFO without a reader (ENXIO), a directory, or a device without its driver.
    if (err == ENXIO || err == EISDIR || err == ENODEV)
      return common::io_failure(common::other_io_error(not_regular));
    return common::io_failure(common::IoError::from_errno(err));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return common::io_failure(common::IoError::last_os_error());
  if (!S_ISREG(status.st_mode)) return common::io_failure(common::other_io_error(not_regular));
  LockHolder holder = wrap_lock_fd(std::move(fd));
  if (int err = try_lock_exclusive(holder->fd()); err != 0) {
    return common::io_failure(map_lock_conflict(common::IoError::from_errno(err), conflict));
  }
  return holder;
}

// Zeroes the whole buffer, spare room included, whatever way the read ends.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { ::explicit_bzero(bytes_.data(), bytes_.size()); }
  std::array<std::uint8_t, kTokenBufferBytes>& bytes() { return bytes_; }

 private:
  std::array<std::uint8_t, kTokenBufferBytes> bytes_{};
};

}  // namespace

common::IoResult<void> ensure_private_directory(std::string_view path_text) {
  const std::string path(path_text);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    auto created = create_directory_all(path);
    if (!created) return created;
    while (::chmod(path.c_str(), 0700) != 0) {
      if (errno != EINTR) return common::io_failure(common::IoError::last_os_error());
    }
  }
  if (::lstat(path.c_str(), &status) != 0) {
    return common::io_failure(common::IoError::last_os_error());
  }
  // An existing directory is never repaired: a wrong mode is the operator's to fix.
  if (!S_ISDIR(status.st_mode) || (status.st_mode & 077) != 0 || status.st_uid != ::geteuid()) {
    return common::io_failure(common::other_io_error(kDirectoryNotPrivate));
  }
  return {};
}

int try_lock_exclusive(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, including later growth
  lock.l_pid = 0;  // required for open-file-description locks
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  const int err = errno;
  return err == EACCES ? EAGAIN : err;
}

common::IoError map_lock_conflict(common::IoError error, std::string_view message) {
  if (error.kind() == common::IoErrorKind::WouldBlock) return common::would_block_error(message);
  return error;
}

LockHolder wrap_lock_fd(common::UniqueFd fd) {
  return std::make_shared<const LockFile>(std::move(fd));
}

common::IoResult<LockHolder> take_runtime_lock(std::string_view runtime_dir) {
  return open_and_lock(join_path(runtime_dir, kRuntimeLockName), O_WRONLY | O_CREAT, 0666,
                       kRuntimeDirectoryOwned, kRuntimeLockNotRegular);
}

common::IoResult<LockHolder> take_data_lock(std::string_view data_dir) {
  return open_and_lock(join_path(data_dir, kDataLockName), O_RDWR | O_CREAT, 0600,
                       kDataDirectoryOwned, kDataLockNotRegular);
}

bool data_lock_file_matches(const DataLockIdentity& identity, int lock_fd) {
  struct stat status {};
  if (::fstat(lock_fd, &status) != 0) return false;
  return identity.recorded != 0 && identity.device == static_cast<std::uint64_t>(status.st_dev) &&
         identity.inode == static_cast<std::uint64_t>(status.st_ino);
}

std::expected<TokenDigest, std::string> read_token_digest(std::string_view path_text) {
  const auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
  const std::string path(path_text);
  // Non-blocking so that a named pipe cannot stall the start.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(kCannotOpenToken);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail(kCannotInspectToken);
  if (!S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) > kTokenFileMaxBytes ||
      (status.st_mode & 077) != 0 || status.st_uid != ::geteuid()) {
    return fail(kTokenFileNotPrivate);
  }

  WipedBuffer buffer;
  auto& bytes = buffer.bytes();
  std::size_t used = 0;
  while (used < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(kCannotReadToken);
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used >= kTokenBufferBytes) return fail(kOversizedToken);

  std::size_t length = used;
  if (length > 0 && bytes[length - 1] == '\n') --length;
  if (length < kTokenMinBytes || length > kTokenMaxBytes) return fail(kTokenShape);
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] < 0x21 || bytes[i] > 0x7E) return fail(kTokenShape);
  }
  return common::sha256(std::span<const std::uint8_t>(bytes.data(), length));
}

std::expected<AccessSettings, std::string> build_access_settings(
    server::AuthMode effective_mode, const std::optional<std::string>& admin_token_file,
    const std::optional<std::string>& viewer_token_file) {
  AccessSettings settings;
  if (effective_mode == server::AuthMode::None) {
    settings.no_login = true;
    return settings;
  }
  if (!admin_token_file) return std::unexpected(std::string(kAdminTokenRequired));
  auto admin = read_token_digest(*admin_token_file);
  if (!admin) return std::unexpected(std::move(admin.error()));
  settings.admin_digest = *admin;
  if (viewer_token_file) {
    auto viewer = read_token_digest(*viewer_token_file);
    if (!viewer) return std::unexpected(std::move(viewer.error()));
    if (*viewer == *admin) return std::unexpected(std::string(kTokensMustDiffer));
    settings.viewer_digest = *viewer;
  }
  return settings;
}

}  // namespace server
