// SQLite URIs for databases that must not change while they are read: a "file:" URI naming a
// file below a verified directory, opened read-only and treated as immutable. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace server {

// "file:" + the percent-encoded path of `name` below the open directory + "?mode=ro&immutable=1".
// `name` is one or more normal components separated by "/" ("events.sqlite3",
// "data/events.sqlite3"); an empty name or component, ".", "..", NUL or an absolute name gives
// the invalid-input error "invalid SQLite component name". The directory's path comes from
// common::verified_directory_path, whose errors are passed on.
common::IoResult<std::string> sqlite_readonly_uri(int dir_fd, std::string_view name);

// The URI for an already verified directory path (no file system access).
common::IoResult<std::string> sqlite_readonly_uri_for_path(std::string_view dir_path,
                                                           std::string_view name);

}  // namespace server
