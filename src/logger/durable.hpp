// Durable sync of segment files and directories, and the opening of a private recovery
// directory. A file sync is durable or an error; only a directory may answer that its file
// system cannot sync it, and callers that report durability keep that answer apart from a real
// sync. Plain functions on the caller's descriptors; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace logger {

inline constexpr std::string_view kRecoveryDirectoryNotPrivate =
    "recovery directories must be owned and private";

enum class SyncTarget : std::uint8_t { File, Directory };
// A directory on a file system that refuses the request counts as done but not synced.
enum class SyncOutcome : std::uint8_t { Synced, NotSupported };

// What a sync request that failed with the error number `error` means for the target: a
// directory refused with EINVAL or EOPNOTSUPP is NotSupported; everything else, and every
// refusal for a file, is the system's error with its kind.
common::IoResult<SyncOutcome> sync_failure_outcome(int error, SyncTarget target);

// fsync of a file down to the device, repeated while interrupted.
common::IoResult<void> sync_file(int fd);
// fsync of a directory opened O_DIRECTORY, repeated while interrupted.
common::IoResult<SyncOutcome> sync_directory(int fd);
// As sync_directory, when the caller does not report whether the sync took place.
common::IoResult<void> sync_directory_done(int fd);

// Opens an absolute path by the no-follow component walk and requires a directory owned by the
// effective user with no permission for group or others; kRecoveryDirectoryNotPrivate else.
common::IoResult<common::UniqueFd> open_private_recovery_directory(std::string_view path);

}  // namespace logger
