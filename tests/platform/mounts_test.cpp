// The mount table reader and the volume facts built from it.
#include "platform/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/unique_fd.hpp"

namespace platform {
namespace {

constexpr std::string_view kMountinfo =
    "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "28 27 0:25 / /mnt/with\\040space ro,nosuid master:2 propagate_from:1 - tmpfs none ro\n"
    "29 27 0:26 /sub /srv/data rw - nfs4 server:/export rw\n"
    "malformed line\n"
    "30 27 0:26 / /srv/data/inner rw - fuse.sshfs host: rw\n"
    "31 27 254:0 /home /home rw - ext4 /dev/vda rw";

TEST(Mountinfo, ParsesFieldsAndUndoesEscapes) {
  const auto mounts = parse_mountinfo(kMountinfo);
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[0].mount_id, 27u);
  EXPECT_EQ(mounts[0].parent_id, 1u);
  EXPECT_EQ(mounts[0].major, 254u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/vda");
  // Optional fields of any number come before the separator.
  EXPECT_EQ(mounts[1].mount_point, "/mnt/with space");
  EXPECT_EQ(mounts[1].fs_type, "tmpfs");
  EXPECT_EQ(mounts[1].minor, 25u);
  EXPECT_EQ(mounts[2].root, "/sub");
  EXPECT_EQ(mounts[2].source, "server:/export");
  EXPECT_EQ(mounts[4].mount_id, 31u);  // the last line needs no newline
}

TEST(Mountinfo, Unescape) {
  EXPECT_EQ(unescape_mount_field("a\\040b\\011c\\012d\\134e"), "a b\tc\nd\\e");
  EXPECT_EQ(unescape_mount_field("tail\\04"), "tail\\04");
  EXPECT_EQ(unescape_mount_field("\\x41\\"), "\\x41\\");
}

TEST(Mountinfo, FindsTheMountOfAnObject) {
  const auto mounts = parse_mountinfo(kMountinfo);
  EXPECT_EQ(find_mount(mounts, 29, 0, "")->mount_point, "/srv/data");
  EXPECT_EQ(find_mount(mounts, 99, makedev(254, 0), "/"), nullptr);
  // Without a mount id: by device, preferring the last mount whose point holds the path.
  EXPECT_EQ(find_mount(mounts, std::nullopt, makedev(0, 26), "/srv/data/x")->mount_id, 29u);
  EXPECT_EQ(find_mount(mounts, std::nullopt, makedev(0, 26), "/srv/data/inner/y")->mount_id, 30u);
  EXPECT_EQ(find_mount(mounts, std::nullopt, makedev(0, 26), "/srv/database")->mount_id, 30u);
  EXPECT_EQ(find_mount(mounts, std::nullopt, makedev(254, 0), "/home/u")->mount_id, 31u);
  EXPECT_EQ(find_mount(mounts, std::nullopt, makedev(254, 0), "/etc")->mount_id, 27u);
  EXPECT_EQ(find_mount(mounts, std::nullopt, makedev(9, 9), "/etc"), nullptr);
}

TEST(Mountinfo, TypeNames) {
  struct Case {
    std::uint64_t magic;
    const char* mount_type;
    const char* name;
  };
  const Case cases[] = {
      {0xEF53, "ext3", "ext4"},
      {0x58465342, "xfs", "xfs"},
      {0x9123683E, "btrfs", "btrfs"},
      {0x01021994, "tmpfs", "tmpfs"},
      {0x794C7630, "overlay", "overlay"},
      {0x6969, "nfs4", "nfs"},
      {0xFF534D42, "cifs", "smbfs"},
      {0xFE534D42, "smb3", "smbfs"},
      {0x65735546, "fuse.sshfs", "fuse"},
      {1, "nfs4", "nfs"},
      {1, "smb3", "smbfs"},
      {1, "fuseblk", "fuse"},
      {1, "fuse.rclone", "fuse"},
      {1, "vfat", "vfat"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(filesystem_type_name(c.magic, c.mount_type), c.name) << c.mount_type;
}

TEST(Mountinfo, FsidFallsBackToTheSuperblockDevice) {
  MountEntry mount;
  mount.major = 0;
  mount.minor = 42;
  EXPECT_EQ(volume_fsid(0x096cd2ba, 0x74c77c81, mount), 0x74c77c81096cd2baull);
  EXPECT_EQ(volume_fsid(0, 0, mount), makedev(0, 42));
  EXPECT_NE(volume_fsid(0, 0, mount), 0u);
}

TEST(VolumeStatus, OfTheRootAndAClosedDescriptor) {
  common::UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  auto status = volume_status(root.get());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->mount_found);
  EXPECT_EQ(status->mount_on, "/");
  EXPECT_NE(status->fsid, 0u);
  EXPECT_FALSE(status->fs_type.empty());

  auto closed = volume_status(-1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().raw_os_error(), EBADF);
}

TEST(DescriptorPath, NamesTheOpenDirectory) {
  common::UniqueFd fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto path = descriptor_path(fd.get());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "/proc");
  EXPECT_FALSE(descriptor_path(-1));
}

}  // namespace
}  // namespace platform
