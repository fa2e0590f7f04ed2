// The capacity of the volume that holds an open directory, from the file system statistics:
// bytes total, free and available to this user, file nodes when the file system counts them,
// and the read-only flag. Counters that contradict each other are refused rather than trusted.
// Pure reads; any thread.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>

#include "common/error.hpp"

namespace logger {

inline constexpr std::string_view kCapacityCounterOverflow = "capacity counter overflow";
inline constexpr std::string_view kInvalidCapacityCounters = "invalid capacity counters";

struct VolumeCapacity {
  bool file_nodes_reported = false;  // false: the file system keeps no count of file nodes
  std::uint64_t available_file_nodes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool read_only = false;
};

// The capacity from statistics already read: the fragment size (the block size when 0) times
// the block counts; available <= free <= total for blocks and, when reported, for file nodes.
common::IoResult<VolumeCapacity> volume_capacity_from(const struct statvfs& stats);

// fstatvfs of the descriptor, then volume_capacity_from.
common::IoResult<VolumeCapacity> read_volume_capacity(int dir_fd);

}  // namespace logger
