// Archive files reached without path strings: the archive directory is opened once by a walk
// from the root that never follows a link, and files are then opened, created and removed by a
// plain name relative to that descriptor, so no link or ".." can lead an operation elsewhere.
// Also the validation of the service account's home. Every descriptor belongs to its caller.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace common {

// Opens an absolute directory path from "/" one component at a time, never following a link.
// Each non-empty component passes `refuse` first; a refusal ends the walk with its error. The
// caller checks that the path is absolute.
IoResult<UniqueFd> open_directory_components(
    std::string_view path, const std::function<std::optional<IoError>(std::string_view)>& refuse);

// Opens an absolute directory path from "/" one component at a time, never following a link.
// A relative path, a "." or ".." component or a component holding NUL is refused.
IoResult<UniqueFd> open_archive_directory(std::string_view path);

// A plain file name in the directory, read-only, not following a link, non-blocking.
IoResult<UniqueFd> open_archive_file_at(int dir_fd, std::string_view name);
// A new file (mode 0600) in the directory, write-only; fails when the name exists.
IoResult<UniqueFd> create_archive_file_at(int dir_fd, std::string_view name);
// Removes a file of the directory by its plain name.
//
// Each of the three refuses a name that is not one plain entry of the directory: one that
// holds "/" or NUL, and "." and "..".
IoResult<void> remove_archive_file_at(int dir_fd, std::string_view name);

// Closes the descriptor and reports the error of close (the descriptor is gone either way).
IoResult<void> close_fd_checked(UniqueFd fd);

// The home with its trailing "/" removed, or the message that says why it cannot serve as
// the base of the default output location.
std::expected<std::string, std::string> validate_service_home(std::optional<std::string_view> home);

// The validated HOME of the process, or "" when it is absent, not text or not usable.
std::string service_home_dir();

}  // namespace common
