// Volume capacity from fstatvfs. Linux reports f_files 0 on file systems without a node count
// (btrfs, some network file systems); such a volume is never "out of file nodes".
#include "logger/capacity.hpp"

#include <sys/statvfs.h>

namespace logger {

common::IoResult<VolumeCapacity> volume_capacity_from(const struct statvfs& stats) {
  const std::uint64_t unit = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;
  const std::uint64_t blocks = stats.f_blocks;
  const std::uint64_t free_blocks = stats.f_bfree;
  const std::uint64_t available_blocks = stats.f_bavail;
  if (available_blocks > free_blocks || free_blocks > blocks)
    return common::io_failure(common::other_io_error(kInvalidCapacityCounters));
  const bool nodes_reported = stats.f_files != 0;
  if (nodes_reported && (stats.f_favail > stats.f_ffree || stats.f_ffree > stats.f_files))
    return common::io_failure(common::other_io_error(kInvalidCapacityCounters));

  VolumeCapacity capacity;
  if (__builtin_mul_overflow(blocks, unit, &capacity.total_bytes) ||
      __builtin_mul_overflow(free_blocks, unit, &capacity.free_bytes) ||
      __builtin_mul_overflow(available_blocks, unit, &capacity.available_bytes))
    return common::io_failure(common::other_io_error(kCapacityCounterOverflow));
  capacity.file_nodes_reported = nodes_reported;
  capacity.available_file_nodes = nodes_reported ? stats.f_favail : 0;
  capacity.read_only = (stats.f_flag & ST_RDONLY) != 0;
  return capacity;
}

common::IoResult<VolumeCapacity> read_volume_capacity(int dir_fd) {
  struct statvfs stats {};
  if (::fstatvfs(dir_fd, &stats) != 0) return common::io_failure(common::IoError::last_os_error());
  return volume_capacity_from(stats);
}

}  // namespace logger
