// The data lock ownership handle and its process-wide registry.
#include "server/data_lock_ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "common/archive_path.hpp"
#include "common/ids.hpp"

namespace server {

namespace {

constexpr std::string_view kOwnershipUnavailable = "remote ACK database ownership unavailable";
constexpr std::string_view kLockNotProven =
    "recording descriptor does not own a whole-file exclusive OFD lock";

constexpr std::array<std::uint8_t, 8> kRecordMagic = {'T', 'L', 'V', 'N', 'A', 'C', 'K', '1'};

using RegistryKey = std::pair<std::uint64_t, std::uint64_t>;  // lock device, lock inode
using Registry = std::map<RegistryKey, std::weak_ptr<RemoteAckOwnership>>;

common::PoisonMutex<Registry>& registry() {
  static common::PoisonMutex<Registry> instance;
  return instance;
}

common::IoError unavailable() {
  return common::other_io_error(kOwnershipUnavailable);
}

std::unexpected<common::IoError> fail_unavailable() {
  return common::io_failure(unavailable());
}

common::IoResult<struct stat> fstat_fd(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return common::io_failure(common::IoError::last_os_error());
  return status;
}

bool is_private_lock_file(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid() &&
         (status.st_mode & 07777) == 0600;
}

bool has_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The normal components of an absolute path; nothing for a relative path or a ".", ".." or
// NUL-holding component.
std::optional<std::vector<std::string_view>> normal_components(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

common::IoResult<common::UniqueFd> open_directory_no_follow(std::string_view path) {
  if (!normal_components(path)) return fail_unavailable();
  return common::open_archive_directory(path);
}

// A name in the directory, not followed, that is a private lock-grade file with this identity.
common::IoResult<void> name_matches_file(int dir_fd, std::string_view name, std::uint64_t device,
                                         std::uint64_t inode) {
  if (name.find('\0') != std::string_view::npos) return fail_unavailable();
  const std::string entry(name);
  struct stat status {};
  if (::fstatat(dir_fd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return common::io_failure(common::IoError::last_os_error());
  }
  if (!is_private_lock_file(status) || status.st_dev != device || status.st_ino != inode) {
    return fail_unavailable();
  }
  return {};
}

struct ObservationResult {
  Observation observation;
  common::UniqueFd directory;
};

common::IoResult<void> observe_into(std::string_view path, int lock_fd, Observation& seen,
                                    common::UniqueFd& directory) {
  auto opened = open_directory_no_follow(path);
  if (!opened) return common::io_failure(std::move(opened.error()));
  directory = std::move(*opened);

  auto dir_status = fstat_fd(directory.get());
  if (!dir_status) return common::io_failure(std::move(dir_status.error()));
  if (!S_ISDIR(dir_status->st_mode) || dir_status->st_uid != ::geteuid() ||
      (dir_status->st_mode & 07777) != 0700) {
    return fail_unavailable();
  }
  seen.directory_device = dir_status->st_dev;
  seen.directory_inode = dir_status->st_ino;

  auto lock_status = fstat_fd(lock_fd);
  if (!lock_status) return common::io_failure(std::move(lock_status.error()));
  if (!is_private_lock_file(*lock_status)) return fail_unavailable();
  seen.lock_device = lock_status->st_dev;
  seen.lock_inode = lock_status->st_ino;

  const int fd_flags = ::fcntl(lock_fd, F_GETFD);
  if (fd_flags < 0) return common::io_failure(common::IoError::last_os_error());
  const int fl_flags = ::fcntl(lock_fd, F_GETFL);
  if (fl_flags < 0) return common::io_failure(common::IoError::last_os_error());
  if ((fd_flags & FD_CLOEXEC) == 0 || (fl_flags & O_ACCMODE) != O_RDWR) return fail_unavailable();

  if (auto proven = verify_exclusive_lock(lock_fd); !proven) return proven;
  if (auto named = name_matches_file(directory.get(), server::kDataLockName, seen.lock_device,
                                     seen.lock_inode);
      !named) {
    return named;
  }

  auto record = read_ownership_record(lock_fd);
  if (!record) return common::io_failure(std::move(record.error()));
  seen.record = *record;

  const std::string database_name(kEventsDatabaseName);
  common::UniqueFd database(::openat(directory.get(), database_name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!database) {
    if (errno != ENOENT) return common::io_failure(common::IoError::last_os_error());
    seen.database_state = DatabaseState::Absent;
  } else {
    auto db_status = fstat_fd(database.get());
    if (!db_status) return common::io_failure(std::move(db_status.error()));
    if (!is_private_lock_file(*db_status)) return fail_unavailable();
    seen.database_state = DatabaseState::Present;
    seen.database_device = db_status->st_dev;
    seen.database_inode = db_status->st_ino;
  }

  // Ownership holds before the ledger's first write, or once its committed record names the
  // database that is there now.
  if (seen.record) {
    const bool committed = seen.database_state == DatabaseState::Present &&
                           seen.record->kind == 2 &&
                           seen.record->database_device == seen.database_device &&
                           seen.record->database_inode == seen.database_inode;
    if (!committed) return fail_unavailable();
  }
  return {};
}

ObservationResult observe(std::string_view path, int lock_fd) {
  ObservationResult result;
  auto held = observe_into(path, lock_fd, result.observation, result.directory);
  if (!held) {
    result.observation = Observation{};
    result.observation.reason = std::move(held.error());
    result.directory.reset();
  }
  return result;
}

Observation unavailable_observation() {
  Observation observation;
  observation.reason = unavailable();
  return observation;
}

SharedOwnership make_unavailable(std::string_view path, const server::LockHolder& lock) {
  auto handle = std::make_shared<RemoteAckOwnership>(std::string(path), lock,
                                                     unavailable_observation(), common::UniqueFd());
  handle->mark_closed();
  return handle;
}

bool same_database_state(const Observation& a, const Observation& b) {
  if (a.database_state != b.database_state) return false;
  if (a.database_state != DatabaseState::Present) return true;
  return a.database_device == b.database_device && a.database_inode == b.database_inode;
}

// Whether a live handle may serve a new request that observed `seen` for `path`.
bool may_reuse(RemoteAckOwnership& live, std::string_view path, const Observation& seen) {
  if (seen.database_state == DatabaseState::Unavailable) return false;
  if (normal_components(live.path()) != normal_components(path)) return false;
  {
    auto locked = live.state().try_lock();
    // Another holder busy in the handle counts like a mismatch: a reuse never waits.
    if (!locked || !*locked) return false;
    const OwnershipState& state = **(*locked);
    const Observation& recorded = state.observation;
    if (recorded.database_state == DatabaseState::Unavailable) return false;
    if (recorded.directory_device != seen.directory_device ||
        recorded.directory_inode != seen.directory_inode ||
        recorded.lock_device != seen.lock_device || recorded.lock_inode != seen.lock_inode ||
        recorded.record != seen.record) {
      return false;
    }
    if (state.database) {
      auto db_status = fstat_fd(state.database.get());
      if (!db_status || seen.database_state != DatabaseState::Present ||
          db_status->st_dev != seen.database_device || db_status->st_ino != seen.database_inode) {
        return false;
      }
    } else if (!same_database_state(recorded, seen)) {
      return false;
    }
  }
  return revalidate_ownership(live).has_value();
}

}  // namespace

RemoteAckOwnership::RemoteAckOwnership(std::string path, server::LockHolder lock,
                                       Observation observation, common::UniqueFd directory)
    : path_(std::move(path)),
      lock_(std::move(lock)),
      directory_(std::move(directory)),
      state_(OwnershipState{std::move(observation), common::UniqueFd()}) {}

common::IoResult<void> verify_exclusive_lock(int fd) {
  const auto probe = [] {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
  };
  // A process-lock probe sees the open-file-description lock as held by another (pid -1) ...
  const auto held_whole_file = [&]() -> common::IoResult<bool> {
    struct flock seen = probe();
    if (::fcntl(fd, F_GETLK, &seen) != 0) {
      return common::io_failure(common::IoError::last_os_error());
    }
    return seen.l_type == F_WRLCK && seen.l_whence == SEEK_SET && seen.l_start == 0 &&
           seen.l_len == 0 && seen.l_pid == -1;
  };
  auto first = held_whole_file();
  if (!first) return common::io_failure(std::move(first.error()));
  // ... while a probe through this very open file description finds no conflict: it is ours.
  struct flock own = probe();
  if (::fcntl(fd, F_OFD_GETLK, &own) != 0) {
    return common::io_failure(common::IoError::last_os_error());
  }
  auto second = held_whole_file();
  if (!second) return common::io_failure(std::move(second.error()));
  if (!*first || own.l_type != F_UNLCK || !*second) {
    return common::io_failure(common::other_io_error(kLockNotProven));
  }
  return {};
}

std::array<std::uint8_t, kOwnershipRecordBytes> encode_ownership_record(
    const OwnershipRecord& record) {
  std::array<std::uint8_t, kOwnershipRecordBytes> bytes{};
  std::copy(kRecordMagic.begin(), kRecordMagic.end(), bytes.begin());
  bytes[8] = record.kind;
  for (int i = 0; i < 8; ++i) {
    bytes[16 + i] = static_cast<std::uint8_t>(record.database_device >> (56 - 8 * i));
    bytes[24 + i] = static_cast<std::uint8_t>(record.database_inode >> (56 - 8 * i));
  }
  std::copy(record.owner_token.begin(), record.owner_token.end(), bytes.begin() + 32);
  const auto digest = common::sha256(std::span<const std::uint8_t>(bytes.data(), 64));
  std::copy(digest.begin(), digest.end(), bytes.begin() + 64);
  return bytes;
}

common::IoResult<std::optional<OwnershipRecord>> read_ownership_record(int lock_fd) {
  auto status = fstat_fd(lock_fd);
  if (!status) return common::io_failure(std::move(status.error()));
  if (status->st_size == 0) return std::optional<OwnershipRecord>{};
  if (status->st_size != static_cast<off_t>(kOwnershipRecordBytes)) return fail_unavailable();

  std::array<std::uint8_t, kOwnershipRecordBytes> bytes{};
  std::size_t used = 0;
  while (used < bytes.size()) {
    ssize_t got =
        ::pread(lock_fd, bytes.data() + used, bytes.size() - used, static_cast<off_t>(used));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return common::io_failure(common::IoError::last_os_error());
    if (got == 0) return fail_unavailable();
    used += static_cast<std::size_t>(got);
  }

  OwnershipRecord record;
  record.kind = bytes[8];
  for (int i = 0; i < 8; ++i) {
    record.database_device = (record.database_device << 8) | bytes[16 + i];
    record.database_inode = (record.database_inode << 8) | bytes[24 + i];
  }
  std::copy(bytes.begin() + 32, bytes.begin() + 48, record.owner_token.begin());

  const auto zero = [](auto first, auto last) {
    return std::all_of(first, last, [](std::uint8_t b) { return b == 0; });
  };
  const auto digest = common::sha256(std::span<const std::uint8_t>(bytes.data(), 64));
  const bool valid =
      std::equal(kRecordMagic.begin(), kRecordMagic.end(), bytes.begin()) &&
      (record.kind == 1 || record.kind == 2) && zero(bytes.begin() + 9, bytes.begin() + 16) &&
      zero(bytes.begin() + 48, bytes.begin() + 64) &&
      std::equal(digest.begin(), digest.end(), bytes.begin() + 64) && record.database_inode != 0 &&
      !zero(record.owner_token.begin(), record.owner_token.end());
  if (!valid) return fail_unavailable();
  return std::optional<OwnershipRecord>(record);
}

common::IoResult<void> revalidate_ownership(const RemoteAckOwnership& handle) {
  auto locked = handle.state().try_lock();
  if (!locked || !*locked) return fail_unavailable();
  const OwnershipState& state = **(*locked);
  const Observation& recorded = state.observation;
  if (recorded.database_state == DatabaseState::Unavailable || !handle.lock()) {
    return fail_unavailable();
  }
  const int lock_fd = handle.lock()->fd();
  const int dir_fd = handle.directory_fd();
  if (!has_cloexec(lock_fd) || !has_cloexec(dir_fd)) return fail_unavailable();

  auto reopened = open_directory_no_follow(handle.path());
  if (!reopened) return common::io_failure(std::move(reopened.error()));
  auto path_status = fstat_fd(reopened->get());
  if (!path_status) return common::io_failure(std::move(path_status.error()));
  auto held_status = fstat_fd(dir_fd);
  if (!held_status) return common::io_failure(std::move(held_status.error()));
  if (!S_ISDIR(path_status->st_mode) || path_status->st_uid != ::geteuid() ||
      (path_status->st_mode & 07777) != 0700 || path_status->st_dev != recorded.directory_device ||
      path_status->st_ino != recorded.directory_inode ||
      held_status->st_dev != recorded.directory_device ||
      held_status->st_ino != recorded.directory_inode) {
    return fail_unavailable();
  }

  auto lock_status = fstat_fd(lock_fd);
  if (!lock_status) return common::io_failure(std::move(lock_status.error()));
  if (!is_private_lock_file(*lock_status) || lock_status->st_dev != recorded.lock_device ||
      lock_status->st_ino != recorded.lock_inode) {
    return fail_unavailable();
  }
  if (auto named = name_matches_file(dir_fd, server::kDataLockName, recorded.lock_device,
                                     recorded.lock_inode);
      !named) {
    return named;
  }

  if (state.database) {
    auto db_status = fstat_fd(state.database.get());
    if (!db_status) return common::io_failure(std::move(db_status.error()));
    if (!is_private_lock_file(*db_status) || !has_cloexec(state.database.get())) {
      return fail_unavailable();
    }
    return name_matches_file(dir_fd, kEventsDatabaseName, db_status->st_dev, db_status->st_ino);
  }
  return {};
}

SharedOwnership acquire_remote_ack_ownership(std::string_view data_dir,
                                             const server::LockHolder& lock) {
  auto locked = registry().lock();
  if (!locked) {
    common::PoisonGuard<Registry> released = std::move(locked.error()).into_guard();
    return make_unavailable(data_dir, lock);
  }
  Registry& entries = **locked;

  const int lock_fd = lock ? lock->fd() : -1;
  ObservationResult seen = observe(data_dir, lock_fd);

  auto lock_status = fstat_fd(lock_fd);
  if (!lock_status) return make_unavailable(data_dir, lock);
  const RegistryKey key{lock_status->st_dev, lock_status->st_ino};

  std::erase_if(entries, [](const auto& entry) { return entry.second.expired(); });

  if (auto found = entries.find(key); found != entries.end()) {
    if (SharedOwnership live = found->second.lock()) {
      if (may_reuse(*live, data_dir, seen.observation)) return live;
      return make_unavailable(data_dir, lock);
    }
  }
  if (entries.size() >= kMaxLiveHandles) return make_unavailable(data_dir, lock);

  const bool holds = seen.observation.database_state != DatabaseState::Unavailable;
  auto handle = std::make_shared<RemoteAckOwnership>(
      std::string(data_dir), lock, std::move(seen.observation), std::move(seen.directory));
  if (!holds) {
    handle->mark_closed();
    return handle;
  }
  entries.insert_or_assign(key, handle);
  return handle;
}

}  // namespace server
