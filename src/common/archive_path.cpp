// Archive paths and the service home. The archive directory walk and the by-name operations
// are the only ways the archive code reaches its files; each refuses any name that could step
// out of the directory it was given.
#include "common/archive_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/utf8.hpp"

namespace common {

namespace {

constexpr std::string_view kNotAbsolute = "archive directory is not absolute";
constexpr std::string_view kUnsafeArchiveComponent = "unsafe archive component";
constexpr std::string_view kUnsafeFilename = "unsafe archive filename";
constexpr std::string_view kNoHome =
    "The monitor service has no HOME; configure a writable service home or choose an output "
    "directory.";
constexpr std::string_view kUnusableHome =
    "The monitor service HOME is not a usable absolute home; choose an output directory.";

constexpr std::size_t kHomeBound = 4000;
constexpr std::array<std::string_view, 3> kPlaceholderHomes{"/dev/null", "/var/empty",
                                                            "/nonexistent"};

// A plain entry of one directory: nothing a path resolution would read as a separator, the
// directory itself or its parent.
bool is_plain_entry_name(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// True when text is UTF-8 holding no control character (below U+0020, U+007F to U+009F).
bool is_text_without_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Decoded d = decode_utf8_at(text, i);
    if (!d.ok()) return false;
    if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) return false;
    i += d.length;
  }
  return true;
}

bool has_dot_component(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (part == "." || part == "..") return true;
    pos = slash + 1;
  }
  return false;
}

}  // namespace

IoResult<UniqueFd> open_directory_components(
    std::string_view path, const std::function<std::optional<IoError>(std::string_view)>& refuse) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd current(::open("/", kFlags));
  if (!current) return io_failure(IoError::last_os_error());
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty()) continue;
    if (auto refused = refuse(part)) return io_failure(std::move(*refused));
    std::string name(part);
    UniqueFd next(::openat(current.get(), name.c_str(), kFlags));
    if (!next) return io_failure(IoError::last_os_error());
    current = std::move(next);
  }
  return current;
}

IoResult<UniqueFd> open_archive_directory(std::string_view path) {
  if (!path.starts_with('/')) return io_failure(invalid_input_error(kNotAbsolute));
  return open_directory_components(path, [](std::string_view part) -> std::optional<IoError> {
    if (!is_plain_entry_name(part)) return invalid_input_error(kUnsafeArchiveComponent);
    return std::nullopt;
  });
}

IoResult<UniqueFd> open_archive_file_at(int dir_fd, std::string_view name) {
  if (!is_plain_entry_name(name)) return io_failure(invalid_input_error(kUnsafeFilename));
  std::string entry(name);
  UniqueFd fd(::openat(dir_fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return io_failure(IoError::last_os_error());
  return fd;
}

IoResult<UniqueFd> create_archive_file_at(int dir_fd, std::string_view name) {
  if (!is_plain_entry_name(name)) return io_failure(invalid_input_error(kUnsafeFilename));
  std::string entry(name);
  UniqueFd fd(
      ::openat(dir_fd, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return io_failure(IoError::last_os_error());
  return fd;
}

IoResult<void> remove_archive_file_at(int dir_fd, std::string_view name) {
  // A name with "/" or ".." would let unlinkat resolve through a link or a parent and remove
  // a file outside the archive directory.
  if (!is_plain_entry_name(name)) return io_failure(invalid_input_error(kUnsafeFilename));
  std::string entry(name);
  if (::unlinkat(dir_fd, entry.c_str(), 0) != 0) return io_failure(IoError::last_os_error());
  return {};
}

IoResult<void> close_fd_checked(UniqueFd fd) {
  // Linux releases the descriptor even when close reports an error: never retry.
  if (::close(fd.release()) != 0) return io_failure(IoError::last_os_error());
  return {};
}

std::expected<std::string, std::string> validate_service_home(
    std::optional<std::string_view> home) {
  if (!home) return std::unexpected(std::string(kNoHome));
  std::string_view text = *home;
  std::string_view trimmed = text.substr(0, text.find_last_not_of('/') + 1);
  const bool unusable = text.size() > kHomeBound || trimmed.empty() || has_dot_component(text) ||
                        !text.starts_with('/') || !is_text_without_controls(text) ||
                        std::find(kPlaceholderHomes.begin(), kPlaceholderHomes.end(), trimmed) !=
                            kPlaceholderHomes.end();
  if (unusable) return std::unexpected(std::string(kUnusableHome));
  return std::string(trimmed);
}

std::string service_home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return {};
  // A home that is not text counts as no home; validation refuses it with the rest.
  auto cleaned = validate_service_home(std::string_view(home));
  return cleaned ? std::move(*cleaned) : std::string{};
}

}  // namespace common
