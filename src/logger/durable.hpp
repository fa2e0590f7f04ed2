// The private recovery directory of the recorder; the sync of segment files and directories is
// common's durable sync, named here for the recorder's modules.
#pragma once

#include <string_view>

#include "common/durable_sync.hpp"
#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace logger {

inline constexpr std::string_view kRecoveryDirectoryNotPrivate =
    "recovery directories must be owned and private";

using common::sync_directory;
using common::sync_directory_done;
using common::sync_file;
using common::SyncOutcome;

// Opens an absolute path by the no-follow component walk and requires a directory owned by the
// effective user with no permission for group or others; kRecoveryDirectoryNotPrivate else.
common::IoResult<common::UniqueFd> open_private_recovery_directory(std::string_view path);

}  // namespace logger
