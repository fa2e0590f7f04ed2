// Private directories, single-instance locks, token files and access settings.
#include "server/private_ground.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/ids.hpp"
#include "support/temp_dir.hpp"

namespace server {
namespace {

using test_support::TempDir;

mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

void write_file(const std::string& path, std::string_view content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

const std::string kNotPrivate = "directory must be owned by this user and mode0700";

TEST(PrivateDirectory, CreatesMissingWithParents) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/c";
  ASSERT_TRUE(ensure_private_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // Existing and private: accepted again unchanged.
  ASSERT_TRUE(ensure_private_directory(dir));
}

TEST(PrivateDirectory, NeverRepairsAnExistingDirectory) {
  TempDir tmp;
  for (mode_t mode : {0755, 0750, 0701, 0710}) {
    const std::string dir = tmp / ("d" + std::to_string(mode));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    auto refused = ensure_private_directory(dir);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kNotPrivate);
    EXPECT_EQ(mode_of(dir), mode);
  }
}

TEST(PrivateDirectory, RefusesLinksAndFiles) {
  TempDir tmp;
  const std::string target = tmp / "private";
  ASSERT_TRUE(ensure_private_directory(target));
  const std::string link = tmp / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(ensure_private_directory(link).error().message(), kNotPrivate);

  const std::string file = tmp / "file";
  write_file(file, "x");
  EXPECT_EQ(ensure_private_directory(file).error().message(), kNotPrivate);

  // A dangling link cannot be followed, so creation is tried and fails with the system's error.
  const std::string dangling = tmp / "dangling";
  ASSERT_EQ(::symlink((tmp / "missing").c_str(), dangling.c_str()), 0);
  auto failed = ensure_private_directory(dangling);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), common::IoErrorKind::AlreadyExists);
}

TEST(PrivateDirectory, CreationErrorsAreTheSystems) {
  TempDir tmp;
  const std::string file = tmp / "file";
  write_file(file, "x");
  auto failed = ensure_private_directory(file + "/sub");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), common::IoErrorKind::NotADirectory);
}

TEST(SingleInstanceLocks, SecondOpenInTheSameProcessConflicts) {
  TempDir tmp;
  auto first = take_runtime_lock(tmp.path());
  ASSERT_TRUE(first) << first.error().message();
  auto second = take_runtime_lock(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), common::IoErrorKind::WouldBlock);
  EXPECT_EQ(second.error().message(), "another monitor owns this runtime directory");

  auto data = take_data_lock(tmp.path());
  ASSERT_TRUE(data) << data.error().message();
  auto data_again = take_data_lock(tmp.path());
  ASSERT_FALSE(data_again);
  EXPECT_EQ(data_again.error().message(), "another monitor owns this data directory");

  // Both lock files live in the one directory, and the locks go with the last holder.
  auto copy = *first;
  first->reset();
  EXPECT_FALSE(take_runtime_lock(tmp.path()));
  copy.reset();
  EXPECT_TRUE(take_runtime_lock(tmp.path()));
}

TEST(SingleInstanceLocks, FilesAndDescriptors) {
  TempDir tmp;
  const mode_t saved_umask = ::umask(022);
  auto runtime = take_runtime_lock(tmp.path());
  auto data = take_data_lock(tmp.path());
  ::umask(saved_umask);
  ASSERT_TRUE(runtime && data);
  EXPECT_EQ(mode_of(tmp / "monitor.lock"), 0644u);
  EXPECT_EQ(mode_of(tmp / "data.lock"), 0600u);
  EXPECT_EQ(::fcntl((*runtime)->fd(), F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(::fcntl((*data)->fd(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_NE(::fcntl((*runtime)->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl((*data)->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(SingleInstanceLocks, ExistingContentIsKeptAndLinksRefused) {
  TempDir tmp;
  write_file(tmp / "monitor.lock", "keep");
  ASSERT_TRUE(take_runtime_lock(tmp.path()));
  std::ifstream in(tmp / "monitor.lock");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");

  TempDir other;
  write_file(other / "target", "");
  ASSERT_EQ(::symlink((other / "target").c_str(), (tmp / "data.lock").c_str()), 0);
  auto refused = take_data_lock(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), common::IoErrorKind::FilesystemLoop);
}

// Neither lock file is reached through a link, and a FIFO or a directory in its place is
// refused at once rather than waited on.
TEST(SingleInstanceLocks, OnlyRegularFilesAreLocked) {
  using Take = common::IoResult<LockHolder> (*)(std::string_view);
  struct Case {
    const char* name;
    Take take;
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"runtime", take_runtime_lock, "monitor.lock", "monitor.lock must be a regular file"},
      {"data", take_data_lock, "data.lock", "data.lock must be a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      TempDir tmp;
      ASSERT_EQ(::mkfifo((tmp / c.file).c_str(), 0600), 0);
      auto refused = c.take(tmp.path());
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), c.message);
    }
    {
      TempDir tmp;
      ASSERT_EQ(::mkdir((tmp / c.file).c_str(), 0700), 0);
      auto refused = c.take(tmp.path());
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), c.message);
    }
    {
      TempDir tmp;
      TempDir other;
      ASSERT_EQ(::symlink((other / "target").c_str(), (tmp / c.file).c_str()), 0);
      auto refused = c.take(tmp.path());
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), common::IoErrorKind::FilesystemLoop);
      EXPECT_FALSE(std::filesystem::exists(other / "target"));
    }
  }
}

TEST(SingleInstanceLocks, MapLockConflict) {
  auto mapped = map_lock_conflict(common::IoError::from_errno(EAGAIN), "held");
  EXPECT_EQ(mapped.kind(), common::IoErrorKind::WouldBlock);
  EXPECT_EQ(mapped.message(), "held");
  auto kept = map_lock_conflict(common::IoError::from_errno(EROFS), "held");
  EXPECT_EQ(kept.kind(), common::IoErrorKind::ReadOnlyFilesystem);
  EXPECT_EQ(kept.raw_os_error(), EROFS);
}

TEST(SingleInstanceLocks, TryLockReportsTheSystemError) {
  EXPECT_EQ(try_lock_exclusive(-1), EBADF);
}

TEST(SingleInstanceLocks, DataLockIdentity) {
  TempDir tmp;
  auto held = take_data_lock(tmp.path());
  ASSERT_TRUE(held);
  const int fd = (*held)->fd();
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  const DataLockIdentity recorded{.recorded = 1,
                                  .device = static_cast<std::uint64_t>(status.st_dev),
                                  .inode = static_cast<std::uint64_t>(status.st_ino)};
  EXPECT_TRUE(data_lock_file_matches(recorded, fd));

  DataLockIdentity unrecorded = recorded;
  unrecorded.recorded = 0;
  DataLockIdentity other_inode = recorded;
  ++other_inode.inode;
  // The whole 64-bit device number counts, not only its low 32 bits.
  DataLockIdentity other_device = recorded;
  other_device.device ^= std::uint64_t{1} << 32;
  for (const DataLockIdentity& identity : {unrecorded, other_inode, other_device})
    EXPECT_FALSE(data_lock_file_matches(identity, fd));

  // Another file in the same directory, and descriptors fstat refuses.
  write_file(tmp / "other", "x");
  const int other = ::open((tmp / "other").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_FALSE(data_lock_file_matches(recorded, other));
  ::close(other);
  EXPECT_FALSE(data_lock_file_matches(recorded, -1));
}

class TokenFiles : public ::testing::Test {
 protected:
  std::string token_file(std::string_view content, mode_t mode = 0600) {
    const std::string path = tmp_ / ("t" + std::to_string(counter_++));
    write_file(path, content, mode);
    return path;
  }
  TempDir tmp_;
  int counter_ = 0;
};

TEST_F(TokenFiles, DigestOfTheTokenWithoutItsLineFeed) {
  const std::string hex64(64, 'a');
  auto digest = read_token_digest(token_file(hex64 + "\n"));
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, common::sha256(hex64));
  EXPECT_EQ(read_token_digest(token_file(hex64)).value(), common::sha256(hex64));
  // Golden digest of a fixed token.
  const std::string fixed = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(common::hex_encode_lower(read_token_digest(token_file(fixed + "\n")).value()),
            common::sha256_hex(fixed));
}

TEST_F(TokenFiles, ShapeOfTheToken) {
  const std::string shape = "operator token must be 32..256 printable ASCII bytes";
  EXPECT_EQ(read_token_digest(token_file(std::string(64, 'a') + "\r\n")).error(), shape);
  EXPECT_EQ(read_token_digest(token_file(std::string(64, 'a') + "\n\n")).error(), shape);
  EXPECT_EQ(read_token_digest(token_file(std::string(31, 'a'))).error(), shape);
  EXPECT_TRUE(read_token_digest(token_file(std::string(32, 'a'))));
  EXPECT_TRUE(read_token_digest(token_file(std::string(256, '~'))));
  EXPECT_TRUE(read_token_digest(token_file(std::string(256, '!') + "\n")));
  EXPECT_EQ(read_token_digest(token_file(std::string(257, 'a'))).error(), shape);
  EXPECT_EQ(read_token_digest(token_file(std::string(40, 'a') + " " + std::string(4, 'a'))).error(),
            shape);
  EXPECT_EQ(read_token_digest(token_file(std::string(40, 'a') + "\x80")).error(), shape);
  EXPECT_EQ(read_token_digest(token_file("")).error(), shape);
}

TEST_F(TokenFiles, TheFileMustBePrivate) {
  const std::string not_private = "token file must be a private, owned regular file";
  EXPECT_EQ(read_token_digest(token_file(std::string(258, 'a'))).error(), not_private);
  EXPECT_EQ(read_token_digest(token_file(std::string(64, 'a'), 0640)).error(), not_private);
  EXPECT_EQ(read_token_digest(token_file(std::string(64, 'a'), 0604)).error(), not_private);
  EXPECT_EQ(read_token_digest(tmp_.path()).error(), not_private);

  const std::string good = token_file(std::string(64, 'a'));
  const std::string link = tmp_ / "link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  EXPECT_EQ(read_token_digest(link).error(), "cannot open private token file");
  EXPECT_EQ(read_token_digest(tmp_ / "missing").error(), "cannot open private token file");

  // A named pipe does not stall the read: it is no regular file.
  const std::string fifo = tmp_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_token_digest(fifo).error(), not_private);
}

TEST_F(TokenFiles, AnotherOwnersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const std::string path = token_file(std::string(64, 'a'));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(read_token_digest(path).error(), "token file must be a private, owned regular file");
}

TEST_F(TokenFiles, AccessSettings) {
  const std::string admin = token_file(std::string(40, 'a'));
  const std::string viewer = token_file(std::string(40, 'v'));
  const std::string admin_copy = token_file(std::string(40, 'a') + "\n");

  auto tokens = build_access_settings(server::AuthMode::Tokens, admin, viewer);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_FALSE(tokens->no_login);
  EXPECT_EQ(tokens->admin_digest, common::sha256(std::string(40, 'a')));
  EXPECT_EQ(tokens->viewer_digest, common::sha256(std::string(40, 'v')));

  auto admin_only = build_access_settings(server::AuthMode::Tokens, admin, std::nullopt);
  ASSERT_TRUE(admin_only);
  EXPECT_FALSE(admin_only->viewer_digest);

  EXPECT_EQ(build_access_settings(server::AuthMode::Tokens, std::nullopt, viewer).error(),
            "authenticated mode requires --admin-token-file");
  EXPECT_EQ(build_access_settings(server::AuthMode::Tokens, admin, admin_copy).error(),
            "administrator and viewer tokens must differ");
  EXPECT_EQ(build_access_settings(server::AuthMode::Tokens, admin, tmp_ / "missing").error(),
            "cannot open private token file");

  // No-login reads no file at all, not even a missing one.
  auto none = build_access_settings(server::AuthMode::None, tmp_ / "missing", tmp_ / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->no_login);
  EXPECT_FALSE(none->admin_digest);
  EXPECT_FALSE(none->viewer_digest);
}

}  // namespace
}  // namespace server
