// Identities of private files and directories. The volume facts come from the platform layer;
// this file applies the rules that decide whether two identities name the same thing.
#include "common/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/archive_path.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "platform/mounts.hpp"

namespace common {

namespace {

constexpr std::string_view kIdentityUnavailable = "filesystem identity unavailable";
constexpr std::string_view kIdentityUnterminated = "unterminated filesystem identity";
constexpr std::string_view kIdentityInvalid = "invalid filesystem identity";
constexpr std::string_view kNotDirectory = "descriptor is not a directory";
constexpr std::string_view kPathExceedsBound = "directory path exceeds bound";
constexpr std::string_view kIdentityChanged = "directory identity changed while resolving path";
constexpr std::string_view kDirectoryNotAbsolute = "directory must be absolute";
constexpr std::string_view kUnsafeDirectoryComponent = "unsafe directory component";
constexpr std::string_view kComponentNul = "directory name contains NUL";

// The fixed fields the identity names must fit in, their terminating NUL included.
constexpr std::size_t kMountOnField = 1024;
constexpr std::size_t kFsTypeField = 16;
// The buffer a directory's path must fit in, its terminating NUL included.
constexpr std::size_t kDirectoryPathBound = 1024;

// The name as a NUL-terminated field of `field` bytes would hold it.
IoResult<std::string> fixed_field_text(std::string_view text, std::size_t field) {
  text = text.substr(0, text.find('\0'));
  if (text.size() >= field) return io_failure(other_io_error(kIdentityUnterminated));
  if (auto problem = utf8_error(text)) return io_failure(other_io_error(*problem));
  return std::string(text);
}

// The path's components as path comparison sees them: repeated and trailing separators and
// "." components make no difference.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = slash + 1;
  }
  return parts;
}

IoResult<struct stat> fstat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_failure(IoError::last_os_error());
  return st;
}

// Opens an absolute directory path from the root, one component at a time, never following a
// link; "." and ".." are refused so the walk cannot leave the path it was given.
IoResult<UniqueFd> open_directory_no_follow(std::string_view path) {
  if (!path.starts_with('/')) return io_failure(invalid_input_error(kDirectoryNotAbsolute));
  return open_directory_components(path, [](std::string_view part) -> std::optional<IoError> {
    if (part == "." || part == "..") return invalid_input_error(kUnsafeDirectoryComponent);
    if (part.find('\0') != std::string_view::npos) return other_io_error(kComponentNul);
    return std::nullopt;
  });
}

}  // namespace

bool operator==(const FilesystemIdentity& a, const FilesystemIdentity& b) {
  return a.fsid == b.fsid && a.read_only == b.read_only && a.fs_type == b.fs_type &&
         path_components(a.mount_on) == path_components(b.mount_on);
}

bool is_private_regular_file(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool same_private_file_stats(const struct stat& a, const struct stat& b) {
  return is_private_regular_file(a) && is_private_regular_file(b) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool same_private_file_identity(const std::optional<RecordedFileIdentity>& recorded,
                                const struct stat& status, bool ignore_change_time) {
  if (!recorded) return false;
  if (!is_private_regular_file(status) || status.st_size < 0) return false;
  const bool same = static_cast<std::uint64_t>(status.st_size) == recorded->size &&
                    static_cast<std::uint64_t>(status.st_dev) == recorded->device &&
                    static_cast<std::uint64_t>(status.st_ino) == recorded->inode &&
                    status.st_mtim.tv_sec == recorded->mtime_sec &&
                    status.st_mtim.tv_nsec == recorded->mtime_nsec;
  if (!same) return false;
  return ignore_change_time || (status.st_ctim.tv_sec == recorded->ctime_sec &&
                                status.st_ctim.tv_nsec == recorded->ctime_nsec);
}

IoResult<FilesystemIdentity> filesystem_identity_from_volume(const platform::VolumeStatus& status) {
  if (!status.mount_found || status.fsid == 0)
    return io_failure(other_io_error(kIdentityUnavailable));
  auto mount_on = fixed_field_text(status.mount_on, kMountOnField);
  if (!mount_on) return io_failure(std::move(mount_on.error()));
  auto fs_type = fixed_field_text(status.fs_type, kFsTypeField);
  if (!fs_type) return io_failure(std::move(fs_type.error()));
  if (!mount_on->starts_with('/') || fs_type->empty())
    return io_failure(other_io_error(kIdentityInvalid));
  return FilesystemIdentity{std::move(*mount_on), std::move(*fs_type), status.fsid,
                            status.read_only};
}

IoResult<FilesystemIdentity> read_filesystem_identity(int fd) {
  auto status = platform::volume_status(fd);
  if (!status) return io_failure(std::move(status.error()));
  return filesystem_identity_from_volume(*status);
}

IoResult<bool> same_object_and_filesystem(int a, int b) {
  auto identity_a = read_filesystem_identity(a);
  if (!identity_a) return io_failure(std::move(identity_a.error()));
  auto identity_b = read_filesystem_identity(b);
  if (!identity_b) return io_failure(std::move(identity_b.error()));
  auto stat_a = fstat_fd(a);
  if (!stat_a) return io_failure(std::move(stat_a.error()));
  auto stat_b = fstat_fd(b);
  if (!stat_b) return io_failure(std::move(stat_b.error()));
  return *identity_a == *identity_b && stat_a->st_dev == stat_b->st_dev &&
         stat_a->st_ino == stat_b->st_ino;
}

IoResult<std::string> verified_directory_path(int dir_fd) {
  auto before = fstat_fd(dir_fd);
  if (!before) return io_failure(std::move(before.error()));
  if (!S_ISDIR(before->st_mode)) return io_failure(other_io_error(kNotDirectory));
  auto identity = read_filesystem_identity(dir_fd);
  if (!identity) return io_failure(std::move(identity.error()));

  auto path = platform::descriptor_path(dir_fd);
  if (!path) return io_failure(std::move(path.error()));
  if (path->size() >= kDirectoryPathBound) return io_failure(other_io_error(kPathExceedsBound));

  // The recorded path may be stale (renamed, replaced, covered by a mount): walk it again and
  // require that it leads to this very directory on this very filesystem.
  auto reopened = open_directory_no_follow(*path);
  if (!reopened) return io_failure(std::move(reopened.error()));
  auto given_now = fstat_fd(dir_fd);
  if (!given_now) return io_failure(std::move(given_now.error()));
  auto found = fstat_fd(reopened->get());
  if (!found) return io_failure(std::move(found.error()));
  if (given_now->st_dev != found->st_dev || given_now->st_ino != found->st_ino)
    return io_failure(other_io_error(kIdentityChanged));

  auto found_identity = read_filesystem_identity(reopened->get());
  if (!found_identity) return io_failure(std::move(found_identity.error()));
  if (!(*found_identity == *identity)) return io_failure(other_io_error(kIdentityChanged));
  auto identity_again = read_filesystem_identity(dir_fd);
  if (!identity_again) return io_failure(std::move(identity_again.error()));
  if (!(*identity_again == *identity)) return io_failure(other_io_error(kIdentityChanged));
  return std::move(*path);
}

void directory_identity_to_value(nlohmann::json& object, std::string_view member,
                                 const DirectoryIdentity& identity) {
  object[std::string(member)] = nlohmann::json{
      {"device", identity.device}, {"inode", identity.inode}, {"mount_id", identity.mount_id}};
}

std::expected<DirectoryIdentity, JsonReadError> read_directory_identity(const JsonNode& node) {
  return read_json_node<DirectoryIdentity>(node);
}

std::expected<DirectoryIdentity, std::string> read_directory_identity(const nlohmann::json& value) {
  return read_json_value<DirectoryIdentity>(value);
}

void write_owned_directory_identity(JsonWriter& writer, std::string_view member,
                                    const OwnedDirectoryIdentity& identity) {
  writer.key(member);
  write_record(writer, identity);
}

std::expected<OwnedDirectoryIdentity, JsonReadError> read_owned_directory_identity(
    const JsonNode& node) {
  return read_json_node<OwnedDirectoryIdentity>(node);
}

}  // namespace common
