// The private recovery directory: owned by this user, closed to group and others.
#include "logger/durable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/archive_path.hpp"

namespace logger {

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
