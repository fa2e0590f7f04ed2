// Durable sync. Error numbers are compared by name: the numbers of another system (such as its
// EOPNOTSUPP) mean something else here.
#include "common/durable_sync.hpp"

#include <unistd.h>

#include <cerrno>

namespace common {

namespace {

int fsync_retrying(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

IoResult<SyncOutcome> sync_failure_outcome(int error, SyncTarget target) {
  // EOPNOTSUPP and ENOTSUP are one number on Linux; both spellings are named for clarity.
  const bool refused = error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP;
  if (refused && target == SyncTarget::Directory) return SyncOutcome::NotSupported;
  return io_failure(IoError::from_errno(error));
}

IoResult<void> sync_file(int fd) {
  const int error = fsync_retrying(fd);
  if (error == 0) return {};
  auto outcome = sync_failure_outcome(error, SyncTarget::File);
  return io_failure(std::move(outcome.error()));
}

IoResult<SyncOutcome> sync_directory(int fd) {
  const int error = fsync_retrying(fd);
  if (error == 0) return SyncOutcome::Synced;
  return sync_failure_outcome(error, SyncTarget::Directory);
}

IoResult<void> sync_directory_done(int fd) {
  auto outcome = sync_directory(fd);
  if (!outcome) return io_failure(std::move(outcome.error()));
  return {};
}

}  // namespace common
