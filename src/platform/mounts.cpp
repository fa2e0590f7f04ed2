// Mounted volumes as Linux shows them. The mount point of a descriptor is not part of fstatfs
// on Linux, so it comes from /proc/self/mountinfo, matched by the mount id of statx (exact)
// or, on kernels without it, by the device number.
#include "platform/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string>

#include "common/unique_fd.hpp"

namespace platform {

namespace {

constexpr const char* kMountinfoPath = "/proc/self/mountinfo";

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// "/" holds everything; "/a" holds "/a" and "/a/b" but not "/ab".
bool holds_path(std::string_view mount_point, std::string_view path) {
  if (mount_point == "/") return path.starts_with('/');
  if (!path.starts_with(mount_point)) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xff) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t space = line.find(' ', pos);
      if (space == std::string_view::npos) space = line.size();
      if (space > pos) fields.push_back(line.substr(pos, space - pos));
      pos = space + 1;
    }
    // id parent major:minor root mount-point options [optional fields...] - type source super
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 2 >= fields.size()) continue;

    MountEntry entry;
    std::string_view device = fields[2];
    std::size_t colon = device.find(':');
    if (!parse_number(fields[0], entry.mount_id) || !parse_number(fields[1], entry.parent_id) ||
        colon == std::string_view::npos || !parse_number(device.substr(0, colon), entry.major) ||
        !parse_number(device.substr(colon + 1), entry.minor)) {
      continue;
    }
    entry.root = unescape_mount_field(fields[3]);
    entry.mount_point = unescape_mount_field(fields[4]);
    entry.fs_type = unescape_mount_field(fields[separator + 1]);
    entry.source = unescape_mount_field(fields[separator + 2]);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

common::IoResult<std::vector<MountEntry>> read_mountinfo() {
  common::UniqueFd fd(::open(kMountinfoPath, O_RDONLY | O_CLOEXEC));
  if (!fd) return common::io_failure(common::IoError::last_os_error());
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::io_failure(common::IoError::last_os_error());
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return parse_mountinfo(text);
}

const MountEntry* find_mount(std::span<const MountEntry> mounts,
                             std::optional<std::uint64_t> mount_id, dev_t device,
                             std::string_view object_path) {
  if (mount_id) {
    for (const MountEntry& m : mounts)
      if (m.mount_id == *mount_id) return &m;
    return nullptr;
  }
  const MountEntry* by_device = nullptr;
  const MountEntry* by_path = nullptr;
  for (const MountEntry& m : mounts) {
    if (makedev(m.major, m.minor) != device) continue;
    by_device = &m;
    if (holds_path(m.mount_point, object_path)) by_path = &m;
  }
  return by_path ? by_path : by_device;
}

std::string filesystem_type_name(std::uint64_t magic, std::string_view mount_type) {
  switch (magic) {
    case 0xEF53:
      return "ext4";  // ext2 and ext3 share the magic and the driver
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs";
    case 0x794C7630:
      return "overlay";
    case 0x6969:
      return "nfs";
    case 0xFF534D42:
      return "smbfs";  // cifs
    case 0xFE534D42:
      return "smbfs";  // smb2
    case 0x65735546:
      return "fuse";
    default:
      break;
  }
  if (mount_type == "nfs" || mount_type == "nfs4") return "nfs";
  if (mount_type == "cifs" || mount_type == "smb3") return "smbfs";
  if (mount_type == "fuse" || mount_type == "fuseblk" || mount_type.starts_with("fuse."))
    return "fuse";
  return std::string(mount_type);
}

std::uint64_t volume_fsid(std::uint32_t fsid_word0, std::uint32_t fsid_word1,
                          const MountEntry& mount) {
  std::uint64_t fsid =
      static_cast<std::uint64_t>(fsid_word0) | (static_cast<std::uint64_t>(fsid_word1) << 32);
  if (fsid != 0) return fsid;
  // Some filesystems (tmpfs and overlay on older kernels among them) report no identifier.
  // The superblock's device number stands in: it is the same for every object of the
  // filesystem (unlike st_dev of an overlay file, which names the layer below), lives as long
  // as the mount, is never 0 (anonymous devices start at minor 1), and is what the kernel
  // itself reports as f_fsid for many filesystems. The mount id would not do: bind mounts of
  // one filesystem would differ, and ids are reused sooner.
  return makedev(mount.major, mount.minor);
}

common::IoResult<VolumeStatus> volume_status(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return common::io_failure(common::IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::io_failure(common::IoError::last_os_error());

  std::optional<std::uint64_t> mount_id;
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID))
    mount_id = stx.stx_mnt_id;

  auto mounts = read_mountinfo();
  if (!mounts) return common::io_failure(std::move(mounts.error()));
  std::string object_path;
  if (!mount_id) {
    // Only the device fallback needs the path; a failure leaves the device match alone.
    if (auto path = descriptor_path(fd)) object_path = std::move(*path);
  }
  const MountEntry* mount = find_mount(*mounts, mount_id, st.st_dev, object_path);

  VolumeStatus status;
  if (mount == nullptr) return status;
  status.mount_found = true;
  status.mount_on = mount->mount_point;
  status.fs_type = filesystem_type_name(static_cast<std::uint64_t>(fs.f_type), mount->fs_type);
  status.fsid = volume_fsid(static_cast<std::uint32_t>(fs.f_fsid.__val[0]),
                            static_cast<std::uint32_t>(fs.f_fsid.__val[1]), *mount);
  status.read_only = (fs.f_flags & ST_RDONLY) != 0;
  return status;
}

common::IoResult<std::string> descriptor_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, PATH_MAX> buffer;
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return common::io_failure(common::IoError::last_os_error());
  if (static_cast<std::size_t>(n) == buffer.size())
    return common::io_failure(common::IoError::from_errno(ENAMETOOLONG));
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace platform
