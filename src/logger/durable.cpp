// Durable sync and private recovery directories. Error numbers are compared by name: the
// numbers of another system (such as its EOPNOTSUPP) mean something else here.
#include "logger/durable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/archive_path.hpp"

namespace logger {

namespace {

int fsync_retrying(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

common::IoResult<SyncOutcome> sync_failure_outcome(int error, SyncTarget target) {
  // EOPNOTSUPP and ENOTSUP are one number on Linux; both spellings are named for clarity.
  const bool refused = error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP;
  if (refused && target == SyncTarget::Directory) return SyncOutcome::NotSupported;
  return common::io_failure(common::IoError::from_errno(error));
}

common::IoResult<void> sync_file(int fd) {
  const int error = fsync_retrying(fd);
  if (error == 0) return {};
  auto outcome = sync_failure_outcome(error, SyncTarget::File);
  return common::io_failure(std::move(outcome.error()));
}

common::IoResult<SyncOutcome> sync_directory(int fd) {
  const int error = fsync_retrying(fd);
  if (error == 0) return SyncOutcome::Synced;
  return sync_failure_outcome(error, SyncTarget::Directory);
}

common::IoResult<void> sync_directory_done(int fd) {
  auto outcome = sync_directory(fd);
  if (!outcome) return common::io_failure(std::move(outcome.error()));
  return {};
}

common::IoResult<common::UniqueFd> open_private_recovery_directory(std::string_view path) {
  auto dir = common::open_archive_directory(path);
  if (!dir) return dir;
  struct stat status {};
  if (::fstat(dir->get(), &status) != 0)
    return common::io_failure(common::IoError::last_os_error());
  if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
    return common::io_failure(common::other_io_error(kRecoveryDirectoryNotPrivate));
  return dir;
}

}  // namespace logger
