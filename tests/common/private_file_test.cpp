// Private file comparisons, filesystem identities, verified directory paths and the stored
// directory identity records.
#include "common/private_file.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "platform/mounts.hpp"
#include "support/run_in_child.hpp"
#include "support/temp_dir.hpp"

namespace common {
namespace {

using test_support::TempDir;

struct stat stat_path(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::fchmod(fd.get(), mode), 0);  // the creation mask must not hide the mode
}

UniqueFd open_dir(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string run_command(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return out;
  std::array<char, 512> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using test_support::run_in_child;

// A private mount namespace whose changes never reach the host.
std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return "skip: cannot create a mount namespace";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "skip: cannot make mounts private";
  return "";
}

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "mkdtemp failed"; }
  TempDir dir_;
};

// ---------------------------------------------------------------------------------------
// Private file comparisons

TEST_F(PrivateFileTest, PrivateRegularFileByMode) {
  struct Case {
    mode_t mode;
    bool is_private;
  };
  const Case cases[] = {{0600, true},  {0640, true},  {0644, true},  {0400, true},
                        {0660, false}, {0602, false}, {0666, false}, {0620, false}};
  for (const Case& c : cases) {
    const std::string path = dir_ / "mode";
    write_file(path, "x", c.mode);
    struct stat st = stat_path(path);
    EXPECT_EQ(is_private_regular_file(st), c.is_private) << std::oct << c.mode;
    EXPECT_EQ(same_private_file_stats(st, st), c.is_private) << std::oct << c.mode;
  }
}

TEST_F(PrivateFileTest, SameFileStatsHoldForOneFileOnly) {
  write_file(dir_ / "a", "abc");
  write_file(dir_ / "b", "abc");
  struct stat a = stat_path(dir_ / "a");
  EXPECT_TRUE(same_private_file_stats(a, stat_path(dir_ / "a")));
  EXPECT_FALSE(same_private_file_stats(a, stat_path(dir_ / "b")));
  // A directory is not a regular file, even compared with itself.
  struct stat d = stat_path(dir_.path());
  EXPECT_FALSE(same_private_file_stats(d, d));
}

TEST_F(PrivateFileTest, SecondHardLinkMakesBothNamesUnequal) {
  write_file(dir_ / "a", "abc");
  struct stat before = stat_path(dir_ / "a");
  ASSERT_EQ(::link((dir_ / "a").c_str(), (dir_ / "b").c_str()), 0);
  struct stat via_a = stat_path(dir_ / "a");
  struct stat via_b = stat_path(dir_ / "b");
  EXPECT_EQ(via_a.st_ino, via_b.st_ino);
  EXPECT_FALSE(same_private_file_stats(via_a, via_b));
  EXPECT_FALSE(same_private_file_stats(via_a, via_a));
  EXPECT_FALSE(same_private_file_stats(before, via_a));
}

TEST_F(PrivateFileTest, RewriteInPlaceWithSameSizeIsNoticed) {
  const std::string path = dir_ / "a";
  write_file(path, "abc");
  // Pin an old modification time so the rewrite cannot land in the same clock tick.
  const timespec old_times[2] = {{1'000'000, 5}, {1'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  struct stat before = stat_path(path);
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "xyz", 3, 0), 3);
  }
  struct stat after = stat_path(path);
  EXPECT_EQ(before.st_size, after.st_size);
  EXPECT_FALSE(same_private_file_stats(before, after));
}

TEST_F(PrivateFileTest, FileOfAnotherOwnerIsNotPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  write_file(dir_ / "a", "abc");
  ASSERT_EQ(::chown((dir_ / "a").c_str(), 12345, static_cast<gid_t>(-1)), 0);
  struct stat st = stat_path(dir_ / "a");
  EXPECT_FALSE(is_private_regular_file(st));
  EXPECT_FALSE(same_private_file_stats(st, st));
}

RecordedFileIdentity recorded_from(const struct stat& st) {
  return RecordedFileIdentity{static_cast<std::uint64_t>(st.st_size),
                              static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino),
                              st.st_mtim.tv_sec,
                              st.st_mtim.tv_nsec,
                              st.st_ctim.tv_sec,
                              st.st_ctim.tv_nsec};
}

TEST_F(PrivateFileTest, SamePrivateFileIdentityFollowsTheRecord) {
  write_file(dir_ / "a", "abc");
  struct stat st = stat_path(dir_ / "a");
  const RecordedFileIdentity recorded = recorded_from(st);

  EXPECT_FALSE(same_private_file_identity(std::nullopt, st, false));
  EXPECT_FALSE(same_private_file_identity(std::nullopt, st, true));
  EXPECT_TRUE(same_private_file_identity(recorded, st, false));

  struct Case {
    const char* what;
    void (*change)(RecordedFileIdentity&);
    bool with_ctime;
    bool without_ctime;
  };
  const Case cases[] = {
      {"size", [](RecordedFileIdentity& r) { ++r.size; }, false, false},
      {"device", [](RecordedFileIdentity& r) { ++r.device; }, false, false},
      {"inode", [](RecordedFileIdentity& r) { ++r.inode; }, false, false},
      {"mtime seconds", [](RecordedFileIdentity& r) { ++r.mtime_sec; }, false, false},
      {"mtime nanoseconds", [](RecordedFileIdentity& r) { ++r.mtime_nsec; }, false, false},
      {"ctime seconds", [](RecordedFileIdentity& r) { ++r.ctime_sec; }, false, true},
      {"ctime nanoseconds", [](RecordedFileIdentity& r) { ++r.ctime_nsec; }, false, true},
  };
  for (const Case& c : cases) {
    RecordedFileIdentity changed = recorded;
    c.change(changed);
    EXPECT_EQ(same_private_file_identity(changed, st, false), c.with_ctime) << c.what;
    EXPECT_EQ(same_private_file_identity(changed, st, true), c.without_ctime) << c.what;
  }

  // A file opened up to its group is no longer the recorded private file.
  ASSERT_EQ(::chmod((dir_ / "a").c_str(), 0660), 0);
  struct stat shared = stat_path(dir_ / "a");
  RecordedFileIdentity same_times = recorded_from(shared);
  EXPECT_FALSE(same_private_file_identity(same_times, shared, true));
}

// ---------------------------------------------------------------------------------------
// Filesystem identity

TEST_F(PrivateFileTest, FilesystemIdentityOfATemporaryDirectory) {
  UniqueFd fd = open_dir(dir_.path());
  ASSERT_TRUE(fd);
  auto identity = read_filesystem_identity(fd.get());
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_TRUE(identity->mount_on.starts_with('/'));
  EXPECT_FALSE(identity->fs_type.empty());
  EXPECT_NE(identity->fsid, 0u);
  EXPECT_FALSE(identity->read_only);

  // The system's own tools agree on the mount point and the identifier (glibc's statvfs
  // also puts the first word of f_fsid in the low half).
  const std::string target =
      run_command("findmnt -n -o TARGET -T '" + dir_.path() + "' 2>/dev/null");
  if (!target.empty()) {
    EXPECT_EQ(identity->mount_on, target);
  }
  const std::string fsid =
      run_command("python3 -c 'import os,sys; print(os.statvfs(sys.argv[1]).f_fsid)' '" +
                  dir_.path() + "' 2>/dev/null");
  if (!fsid.empty()) {
    EXPECT_EQ(identity->fsid, std::stoull(fsid));
  }

  // A file in the directory lies on the same filesystem.
  write_file(dir_ / "a", "abc");
  UniqueFd file(::open((dir_ / "a").c_str(), O_RDONLY | O_CLOEXEC));
  auto file_identity = read_filesystem_identity(file.get());
  ASSERT_TRUE(file_identity);
  EXPECT_EQ(*file_identity, *identity);
}

TEST(FilesystemIdentity, ClosedDescriptorGivesTheSystemError) {
  auto identity = read_filesystem_identity(-1);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().raw_os_error(), EBADF);
}

TEST(FilesystemIdentity, ChecksOfTheVolumeStatus) {
  auto status = [](std::string mount_on, std::string fs_type, std::uint64_t fsid,
                   bool found = true) {
    platform::VolumeStatus s;
    s.mount_found = found;
    s.mount_on = std::move(mount_on);
    s.fs_type = std::move(fs_type);
    s.fsid = fsid;
    return s;
  };
  struct Case {
    platform::VolumeStatus status;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {status("/", "ext4", 7), nullptr},
      {status("/", "ext4", 0), "filesystem identity unavailable"},
      {status("/", "ext4", 7, false), "filesystem identity unavailable"},
      {status("/" + std::string(1022, 'm'), "ext4", 7), nullptr},
      {status("/" + std::string(1023, 'm'), "ext4", 7), "unterminated filesystem identity"},
      {status("/", std::string(15, 't'), 7), nullptr},
      {status("/", std::string(16, 't'), 7), "unterminated filesystem identity"},
      {status("/a\xff", "ext4", 7), "invalid utf-8 sequence of 1 bytes from index 2"},
      {status("/\xe2\x82", "ext4", 7), "incomplete utf-8 byte sequence from index 1"},
      {status("/\xe2\x82x", "ext4", 7), "invalid utf-8 sequence of 2 bytes from index 1"},
      {status("/", "\xed\xa0\x80", 7), "invalid utf-8 sequence of 1 bytes from index 0"},
      {status("/\xc3\xa9t\xc3\xa9", "ext4", 7), nullptr},
      {status("mnt", "ext4", 7), "invalid filesystem identity"},
      {status("", "ext4", 7), "invalid filesystem identity"},
      {status("/", "", 7), "invalid filesystem identity"},
  };
  for (const Case& c : cases) {
    auto identity = filesystem_identity_from_volume(c.status);
    if (c.error == nullptr) {
      EXPECT_TRUE(identity) << c.status.mount_on.substr(0, 20) << ": "
                            << identity.error().message();
      continue;
    }
    ASSERT_FALSE(identity) << c.status.mount_on.substr(0, 20);
    EXPECT_EQ(identity.error().message(), c.error);
    EXPECT_EQ(identity.error().kind(), IoErrorKind::Other);
  }
  // A field holds its text up to the first NUL.
  auto cut = filesystem_identity_from_volume(status(std::string("/a\0b", 4), "ext4", 7));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->mount_on, "/a");
}

TEST(FilesystemIdentity, EqualityComparesThePathByComponents) {
  const FilesystemIdentity base{"/Volumes/data", "ext4", 42, false};
  FilesystemIdentity other = base;
  other.mount_on = "/Volumes//data/";
  EXPECT_EQ(base, other);
  other.mount_on = "/Volumes/./data";
  EXPECT_EQ(base, other);
  other.mount_on = "/Volumes/data2";
  EXPECT_NE(base, other);
  other = base;
  other.fsid = 43;
  EXPECT_NE(base, other);
  other = base;
  other.read_only = true;
  EXPECT_NE(base, other);
  other = base;
  other.fs_type = "xfs";
  EXPECT_NE(base, other);
}

TEST_F(PrivateFileTest, SameObjectAndFilesystem) {
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0700), 0);
  UniqueFd a = open_dir(dir_.path());
  UniqueFd b = open_dir(dir_.path());
  UniqueFd sub = open_dir(dir_ / "sub");
  ASSERT_TRUE(a && b && sub);

  auto same = same_object_and_filesystem(a.get(), b.get());
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(*same);
  auto different = same_object_and_filesystem(a.get(), sub.get());
  ASSERT_TRUE(different);
  EXPECT_FALSE(*different);

  UniqueFd proc = open_dir("/proc");
  ASSERT_TRUE(proc);
  auto other_volume = same_object_and_filesystem(a.get(), proc.get());
  ASSERT_TRUE(other_volume) << other_volume.error().message();
  EXPECT_FALSE(*other_volume);

  auto failed = same_object_and_filesystem(a.get(), -1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().raw_os_error(), EBADF);
}

TEST_F(PrivateFileTest, ReadOnlyMountAndEscapedMountPoint) {
  const std::string mount_point = dir_ / "ro mount\tpoint";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
  EXPECT_CHILD_OK(run_in_child([&]() -> std::string {
    if (auto r = enter_private_mount_namespace(); !r.empty()) return r;
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
      return "skip: cannot mount tmpfs";
    UniqueFd fd = open_dir(mount_point);
    if (!fd) return "cannot open the mount point";
    auto identity = read_filesystem_identity(fd.get());
    if (!identity) return "read: " + identity.error().message();
    if (identity->mount_on != mount_point) return "mount_on " + identity->mount_on;
    if (!identity->read_only) return "not read-only";
    if (identity->fs_type != "tmpfs") return "fs_type " + identity->fs_type;
    if (identity->fsid == 0) return "fsid 0";
    UniqueFd parent = open_dir(dir_.path());
    auto same = same_object_and_filesystem(fd.get(), parent.get());
    if (!same || *same) return "mount and parent compared equal";
    return "";
  }));
}

// ---------------------------------------------------------------------------------------
// Verified directory path

TEST_F(PrivateFileTest, VerifiedDirectoryPathOfAnOpenDirectory) {
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0700), 0);
  UniqueFd fd = open_dir(dir_ / "sub");
  ASSERT_TRUE(fd);
  auto path = verified_directory_path(fd.get());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, std::filesystem::canonical(dir_ / "sub").string());

  // A moved directory is found at its new path.
  ASSERT_EQ(::rename((dir_ / "sub").c_str(), (dir_ / "moved").c_str()), 0);
  auto moved = verified_directory_path(fd.get());
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, std::filesystem::canonical(dir_ / "moved").string());
}

TEST_F(PrivateFileTest, VerifiedDirectoryPathRefusals) {
  write_file(dir_ / "file", "abc");
  UniqueFd file(::open((dir_ / "file").c_str(), O_RDONLY | O_CLOEXEC));
  auto not_dir = verified_directory_path(file.get());
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "descriptor is not a directory");
  EXPECT_EQ(not_dir.error().kind(), IoErrorKind::Other);

  // A removed directory has no path that leads back to it.
  ASSERT_EQ(::mkdir((dir_ / "gone").c_str(), 0700), 0);
  UniqueFd gone = open_dir(dir_ / "gone");
  ASSERT_EQ(::rmdir((dir_ / "gone").c_str()), 0);
  auto removed = verified_directory_path(gone.get());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().raw_os_error(), ENOENT);

  EXPECT_EQ(verified_directory_path(-1).error().raw_os_error(), EBADF);
}

TEST_F(PrivateFileTest, VerifiedDirectoryPathBound) {
  // Build a directory whose path is exactly 1023 bytes, then one of 1024.
  const std::string base = std::filesystem::canonical(dir_.path()).string();
  std::string path = base;
  while (path.size() + 1 + 200 < 1023) {
    path += "/" + std::string(200, 'd');
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  }
  const std::string longest = path + "/" + std::string(1023 - path.size() - 1, 'e');
  ASSERT_EQ(longest.size(), 1023u);
  ASSERT_EQ(::mkdir(longest.c_str(), 0700), 0);
  const std::string too_long = path + "/" + std::string(1024 - path.size() - 1, 'f');
  ASSERT_EQ(::mkdir(too_long.c_str(), 0700), 0);

  UniqueFd fits = open_dir(longest);
  auto ok = verified_directory_path(fits.get());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, longest);

  UniqueFd over = open_dir(too_long);
  auto refused = verified_directory_path(over.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "directory path exceeds bound");
}

TEST_F(PrivateFileTest, DirectoryCoveredByAMountIsNoLongerItsPath) {
  const std::string target = std::filesystem::canonical(dir_.path()).string() + "/covered";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  EXPECT_CHILD_OK(run_in_child([&]() -> std::string {
    if (auto r = enter_private_mount_namespace(); !r.empty()) return r;
    UniqueFd fd = open_dir(target);
    if (!fd) return "cannot open the directory";
    // The kernel still names the directory by its old path, which now leads into the mount.
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64k") != 0)
      return "skip: cannot mount tmpfs";
    auto path = verified_directory_path(fd.get());
    if (path) return "accepted " + *path;
    if (path.error().message() != "directory identity changed while resolving path")
      return "error " + path.error().message();
    return "";
  }));
}

TEST_F(PrivateFileTest, DirectoryOpenedThroughALinkGivesItsRealPath) {
  // The kernel records the real path, so the walk, which never follows a link, succeeds.
  ASSERT_EQ(::mkdir((dir_ / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
  UniqueFd fd = open_dir(dir_ / "link");
  auto path = verified_directory_path(fd.get());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, std::filesystem::canonical(dir_ / "real").string());
}

// ---------------------------------------------------------------------------------------
// Stored directory identities

TEST(DirectoryIdentityRecord, ReadsObjectsInAnyOrderAndArrays) {
  const DirectoryIdentity expected{1, 2, 3};
  for (const char* text : {R"({"device":1,"inode":2,"mount_id":3})",
                           R"({"mount_id":3,"device":1,"inode":2})", "[1,2,3]"}) {
    auto node = parse_json_node(text);
    ASSERT_TRUE(node) << node.error();
    auto identity = read_directory_identity(*node);
    ASSERT_TRUE(identity) << text << ": " << identity.error().message;
    EXPECT_EQ(*identity, expected) << text;
  }
  auto from_value = read_directory_identity(
      nlohmann::json::parse(R"({"mount_id":18446744073709551615,"device":1,"inode":2})"));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(from_value->mount_id, 18446744073709551615u);
}

TEST(DirectoryIdentityRecord, RefusalsCarryTheReaderMessages) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"device":1,"inode":2,"mount_id":3,"owner":4})",
       "unknown field `owner`, expected one of `device`, `inode`, `mount_id` at line 1 column 42"},
      {R"({"device":1,"inode":2})", "missing field `mount_id` at line 1 column 22"},
      {R"({"device":1,"inode":2,"inode":2,"mount_id":3})",
       "duplicate field `inode` at line 1 column 29"},
      {R"({"device":-1,"inode":2,"mount_id":3})",
       "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {R"("x")",
       "invalid type: string \"x\", expected struct DirectoryIdentity at line 1 column 3"},
      {"[1,2]",
       "invalid length 2, expected struct DirectoryIdentity with 3 elements at line 1 column 5"},
      {"[1,2,3,4]", "invalid length 4, expected fewer elements in array at line 1 column 9"},
  };
  for (const Case& c : cases) {
    auto node = parse_json_node(c.text);
    ASSERT_TRUE(node) << node.error();
    auto identity = read_directory_identity(*node);
    ASSERT_FALSE(identity) << c.text;
    EXPECT_EQ(json_text_error(c.text, identity.error()), c.error) << c.text;
  }
}

TEST(DirectoryIdentityRecord, ValueFormIsAMemberOfTheObject) {
  nlohmann::json object = nlohmann::json::object();
  object["version"] = 1;
  directory_identity_to_value(object, "identity", DirectoryIdentity{10, 20, 30});
  EXPECT_EQ(dump_json_value(object),
            R"({"identity":{"device":10,"inode":20,"mount_id":30},"version":1})");
  auto back = read_directory_identity(object["identity"]);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (DirectoryIdentity{10, 20, 30}));
}

TEST(OwnedDirectoryIdentityRecord, WrittenAsAMemberInDeclaredOrder) {
  std::string out;
  StringSink sink(out);
  JsonWriter writer(sink);
  writer.begin_object();
  writer.key("archive_owner").string("svc");
  write_owned_directory_identity(writer, "root",
                                 OwnedDirectoryIdentity{16777220, 12345, 501, 9876543210});
  writer.end_object();
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(out, R"({"archive_owner":"svc","root":{"device":16777220,"inode":12345,"owner":501,)"
                 R"("mount_id":9876543210}})");
}

TEST(OwnedDirectoryIdentityRecord, ReadsBothFormsAndRefusesTheThreeMemberForm) {
  const OwnedDirectoryIdentity expected{1, 2, 501, 3};
  for (const char* text : {R"({"owner":501,"mount_id":3,"inode":2,"device":1})", "[1,2,501,3]"}) {
    auto node = parse_json_node(text);
    ASSERT_TRUE(node);
    auto identity = read_owned_directory_identity(*node);
    ASSERT_TRUE(identity) << text << ": " << identity.error().message;
    EXPECT_EQ(*identity, expected);
  }
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"device":1,"inode":2,"mount_id":3})", "missing field `owner` at line 1 column 35"},
      {R"({"device":1,"inode":2,"owner":4294967296,"mount_id":3})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {"[1,2,3]",
       "invalid length 3, expected struct DirectoryIdentity with 4 elements at line 1 column 7"},
      {"null", "invalid type: null, expected struct DirectoryIdentity at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto node = parse_json_node(c.text);
    ASSERT_TRUE(node);
    auto identity = read_owned_directory_identity(*node);
    ASSERT_FALSE(identity) << c.text;
    EXPECT_EQ(json_text_error(c.text, identity.error()), c.error) << c.text;
  }
}

}  // namespace
}  // namespace common
