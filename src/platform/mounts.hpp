// Mounted volumes as Linux shows them: the mount table of /proc/self/mountinfo, the volume
// status of an open descriptor (fstatfs joined with the mount that holds the object) and the
// path the kernel gives for a descriptor. The shared helpers see volumes only through
// VolumeStatus; nothing here keeps state, and every call reads the system afresh.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace platform {

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::uint64_t mount_id = 0;
  std::uint64_t parent_id = 0;
  std::uint32_t major = 0;  // device of the filesystem's superblock
  std::uint32_t minor = 0;
  std::string root;         // the mounted directory within its filesystem
  std::string mount_point;  // relative to the process's root, escapes undone
  std::string fs_type;      // as the kernel names it: "ext4", "nfs4", "fuse.sshfs"
  std::string source;
};

// Undoes the kernel's octal escapes of mount fields (\040 space, \011 tab, \012 newline,
// \134 backslash); any other backslash is kept as written.
std::string unescape_mount_field(std::string_view field);

// Parses the text of /proc/self/mountinfo; a malformed line is skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Reads and parses /proc/self/mountinfo.
common::IoResult<std::vector<MountEntry>> read_mountinfo();

// The mount that holds an object: the entry with its mount id when the kernel reported one,
// else among the entries with its device the last one (a later mount shadows an earlier one)
// whose mount point is a prefix of the object's path, else the last with that device.
// Linear in the number of mounts. nullptr when none matches.
const MountEntry* find_mount(std::span<const MountEntry> mounts,
                             std::optional<std::uint64_t> mount_id, dev_t device,
                             std::string_view object_path);

// The type name of a filesystem: a fixed name for the magic numbers the server classifies
// ("ext4", "xfs", "btrfs", "tmpfs", "overlay", "nfs", "smbfs", "fuse"), else the mount's type
// with remote kinds folded (nfs4 -> "nfs", cifs and smb3 -> "smbfs", fuse.* -> "fuse").
std::string filesystem_type_name(std::uint64_t magic, std::string_view mount_type);

// The filesystem identifier: the two words of f_fsid as one value (first word in the low
// half), or the superblock's device number when the filesystem reports none.
std::uint64_t volume_fsid(std::uint32_t fsid_word0, std::uint32_t fsid_word1,
                          const MountEntry& mount);

// What the system says about the volume that holds an open descriptor.
struct VolumeStatus {
  bool mount_found = false;  // false: no mount table entry holds the object
  std::string mount_on;
  std::string fs_type;
  std::uint64_t fsid = 0;
  bool read_only = false;
};

// fstatfs, fstat and statx of the descriptor joined with the mount table. System errors are
// returned as they are; an object outside every listed mount gives mount_found false.
common::IoResult<VolumeStatus> volume_status(int fd);

// The path of an open descriptor as the kernel records it (readlink of /proc/self/fd/N).
// The path may be stale; callers re-check the identity of what it leads to.
common::IoResult<std::string> descriptor_path(int fd);

}  // namespace platform
