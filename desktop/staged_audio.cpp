// The staged export file. The destination changes only by the final rename; every failure
// before it leaves the destination as it was, and the release removes the staging file.
#include "desktop/staged_audio.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "common/durable_sync.hpp"

namespace desktop {

namespace {

constexpr std::string_view kStagingPrefix = ".tolvane-export-";

SaveFailure last_posix_failure() {
  return SaveFailure::posix(errno);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A failure of a sync keeps its system error number; a directory whose file system cannot be
// synced counts as synced (there is nothing more to do on it).
SaveResult<void> sync_failure(const common::IoError& error) {
  return std::unexpected(SaveFailure::posix(error.raw_os_error().value_or(EIO)));
}

}  // namespace

int exclusive_rename(int directory, const char* from, const char* to) {
  return ::renameat2(directory, from, directory, to, RENAME_NOREPLACE);
}

std::string staging_name(std::string_view id) {
  std::string name(kStagingPrefix);
  name += id;
  return name;
}

SaveResult<std::unique_ptr<StagedAudio>> StagedAudio::create(const std::string& destination_path,
                                                             std::string id,
                                                             ExclusiveRename rename) {
  std::unique_ptr<StagedAudio> staged(new StagedAudio());
  staged->rename_ = rename;
  auto slash = destination_path.rfind('/');
  if (slash == std::string::npos) {
    staged->directory_path_ = ".";
    staged->destination_ = destination_path;
  } else {
    staged->directory_path_ = slash == 0 ? "/" : destination_path.substr(0, slash);
    staged->destination_ = destination_path.substr(slash + 1);
  }
  staged->temporary_ = staging_name(id);
  staged->id_ = std::move(id);
  if (staged->destination_.empty()) return std::unexpected(SaveFailure::file(kSaveIncomplete));

  common::UniqueFd directory(
      ::open(staged->directory_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected(last_posix_failure());

  struct stat status {};
  if (::fstatat(directory.get(), staged->destination_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(status.st_mode)) return std::unexpected(SaveFailure::file(kSaveIncomplete));
    staged->previous_ = status;
  } else if (errno != ENOENT) {
    return std::unexpected(last_posix_failure());
  }

  // O_EXCL also refuses a symbolic link standing under the staging name.
  common::UniqueFd fd(::openat(directory.get(), staged->temporary_.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(last_posix_failure());
  staged->directory_ = std::move(directory);
  staged->fd_ = std::move(fd);
  return staged;
}

StagedAudio::~StagedAudio() {
  if (directory_ && staged_identity()) ::unlinkat(directory_.get(), temporary_.c_str(), 0);
}

SaveResult<void> StagedAudio::write(std::span<const std::uint8_t> run) {
  if (run.data() == nullptr || run.empty())
    return std::unexpected(SaveFailure::file(kSaveIncomplete));
  std::size_t done = 0;
  while (done < run.size()) {
    ssize_t wrote = ::write(fd_.get(), run.data() + done, run.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_posix_failure());
    }
    if (wrote == 0) return std::unexpected(SaveFailure::file(kSaveIncomplete));
    done += static_cast<std::size_t>(wrote);
  }
  bytes_ += static_cast<std::int64_t>(run.size());
  return {};
}

std::optional<struct stat> StagedAudio::staged_identity() const {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd_.get(), &open_file) != 0) return std::nullopt;
  if (::fstatat(directory_.get(), temporary_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  if (!same_file(open_file, named)) return std::nullopt;
  return open_file;
}

SaveResult<void> StagedAudio::commit(std::int64_t declared) {
  if (declared != bytes_ || bytes_ <= 0) return std::unexpected(SaveFailure::file(kSaveIncomplete));
  if (auto synced = common::sync_file(fd_.get()); !synced) return sync_failure(synced.error());

  common::UniqueFd reopened(::open(directory_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!reopened) {
    if (errno == ENOENT || errno == ENOTDIR)
      return std::unexpected(SaveFailure::file(kDestinationChanged));
    return std::unexpected(last_posix_failure());
  }
  struct stat held {};
  struct stat now {};
  if (::fstat(directory_.get(), &held) != 0 || ::fstat(reopened.get(), &now) != 0)
    return std::unexpected(last_posix_failure());
  if (!same_file(held, now)) return std::unexpected(SaveFailure::file(kDestinationChanged));

  auto staged = staged_identity();
  if (!staged || staged->st_size != declared || staged->st_nlink != 1)
    return std::unexpected(SaveFailure::file(kDestinationChanged));

  if (!previous_) {
    if (rename_(directory_.get(), temporary_.c_str(), destination_.c_str()) != 0) {
      int error = errno;
      if (error == EEXIST) return std::unexpected(SaveFailure::file(kDestinationChanged));
      if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
        return std::unexpected(SaveFailure::file(kNoExclusiveRename));
      return std::unexpected(SaveFailure::posix(error));
    }
  } else {
    struct stat current {};
    if (::fstatat(directory_.get(), destination_.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(last_posix_failure());
    if (!same_file(current, *previous_) || current.st_ctim.tv_sec != previous_->st_ctim.tv_sec ||
        current.st_ctim.tv_nsec != previous_->st_ctim.tv_nsec)
      return std::unexpected(SaveFailure::file(kSaveIncomplete));
    if (::renameat(directory_.get(), temporary_.c_str(), directory_.get(), destination_.c_str()) !=
        0)
      return std::unexpected(last_posix_failure());
  }
  // The new name is durable only once the directory itself reached the disk.
  if (auto synced = common::sync_directory(directory_.get()); !synced)
    return sync_failure(synced.error());
  return {};
}

}  // namespace desktop
