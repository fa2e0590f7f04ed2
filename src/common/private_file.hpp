// Identities of private files and directories: the comparisons that notice a file replaced,
// hard-linked, rewritten or opened up to other users, the identity of the filesystem behind a
// descriptor, the verified path of an open directory, and the stored form of a directory's
// identity. Nothing here keeps state; every call reads the filesystem at the moment it runs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/record.hpp"

namespace platform {
struct VolumeStatus;
}

namespace common {

// The identity of the filesystem that holds an open descriptor.
struct FilesystemIdentity {
  std::string mount_on;  // absolute mount point
  std::string fs_type;   // not empty
  std::uint64_t fsid = 0;
  bool read_only = false;

  // Equal when fsid, read_only and fs_type are equal and mount_on names the same path
  // component by component ("/a//b/" and "/a/b" are one path).
  friend bool operator==(const FilesystemIdentity& a, const FilesystemIdentity& b);
};

// A file's identity as recorded when it was written: what a later status must still show.
struct RecordedFileIdentity {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
};

// The recorded identity of a directory: its device, its inode and the fsid of its filesystem.
struct DirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t mount_id = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};

// As DirectoryIdentity, with the directory's owner.
struct OwnedDirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  std::uint64_t mount_id = 0;
  bool operator==(const OwnedDirectoryIdentity&) const = default;
};

// A regular file with exactly one link, owned by the effective user, writable by neither
// group nor others.
bool is_private_regular_file(const struct stat& status);

// True when both are private regular files with the same device, inode, size, modification
// and change times (seconds and nanoseconds).
bool same_private_file_stats(const struct stat& a, const struct stat& b);

// False when nothing was recorded; else true when the status is a private regular file with
// the recorded size, device, inode and modification time, and unless ignore_change_time is
// set, the recorded change time.
bool same_private_file_identity(const std::optional<RecordedFileIdentity>& recorded,
                                const struct stat& status, bool ignore_change_time);

// The identity of the filesystem that holds fd. Errors: the system's, "filesystem identity
// unavailable", "unterminated filesystem identity", "invalid filesystem identity", or the
// UTF-8 error of a name that is not text.
IoResult<FilesystemIdentity> read_filesystem_identity(int fd);
// The checks of read_filesystem_identity applied to a volume status already read.
IoResult<FilesystemIdentity> filesystem_identity_from_volume(const platform::VolumeStatus& status);

// True when a and b are the same object (device and inode) on equal filesystem identities;
// fails when either identity or either status cannot be read.
IoResult<bool> same_object_and_filesystem(int a, int b);

// The absolute path of an open directory, after proving that the path, walked again from the
// root without following links, leads to the same directory on the same filesystem.
IoResult<std::string> verified_directory_path(int dir_fd);

// Sets the member `member` of a JSON object to {"device", "inode", "mount_id"}.
void directory_identity_to_value(nlohmann::json& object, std::string_view member,
                                 const DirectoryIdentity& identity);
// Reads the three-member form from an object (members in any order) or a positional array.
std::expected<DirectoryIdentity, JsonReadError> read_directory_identity(const JsonNode& node);
std::expected<DirectoryIdentity, std::string> read_directory_identity(const nlohmann::json& value);

// Writes `member` and the four-member form as a member of the object the writer is in.
void write_owned_directory_identity(JsonWriter& writer, std::string_view member,
                                    const OwnedDirectoryIdentity& identity);
std::expected<OwnedDirectoryIdentity, JsonReadError> read_owned_directory_identity(
    const JsonNode& node);

template <>
struct RecordSchema<DirectoryIdentity> {
  static constexpr std::string_view name = "DirectoryIdentity";
  static constexpr auto fields = std::make_tuple(field<&DirectoryIdentity::device>("device"),
                                                 field<&DirectoryIdentity::inode>("inode"),
                                                 field<&DirectoryIdentity::mount_id>("mount_id"));
};

// Both forms carry the same record name in reader messages.
template <>
struct RecordSchema<OwnedDirectoryIdentity> {
  static constexpr std::string_view name = "DirectoryIdentity";
  static constexpr auto fields =
      std::make_tuple(field<&OwnedDirectoryIdentity::device>("device"),
                      field<&OwnedDirectoryIdentity::inode>("inode"),
                      field<&OwnedDirectoryIdentity::owner>("owner"),
                      field<&OwnedDirectoryIdentity::mount_id>("mount_id"));
};

}  // namespace common
