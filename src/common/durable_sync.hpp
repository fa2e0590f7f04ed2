// Durable sync of files and directories. A file sync is durable or an error; only a directory
// may answer that its file system cannot sync it, and callers that report durability keep that
// answer apart from a real sync. Plain functions on the caller's descriptors; any thread.
#pragma once

#include <cstdint>

#include "common/error.hpp"

namespace common {

enum class SyncTarget : std::uint8_t { File, Directory };
// A directory on a file system that refuses the request counts as done but not synced.
enum class SyncOutcome : std::uint8_t { Synced, NotSupported };

// What a sync request that failed with the error number `error` means for the target: a
// directory refused with EINVAL or EOPNOTSUPP is NotSupported; everything else, and every
// refusal for a file, is the system's error with its kind.
IoResult<SyncOutcome> sync_failure_outcome(int error, SyncTarget target);

// fsync of a file down to the device, repeated while interrupted.
IoResult<void> sync_file(int fd);
// fsync of a directory opened O_DIRECTORY, repeated while interrupted.
IoResult<SyncOutcome> sync_directory(int fd);
// As sync_directory, when the caller does not report whether the sync took place.
IoResult<void> sync_directory_done(int fd);

}  // namespace common
