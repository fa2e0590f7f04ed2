// Archive directory walks, by-name file operations and the service home.
#include "common/archive_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace common {
namespace {

class ArchivePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/archive-path-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = std::filesystem::canonical(pattern).string();
    ASSERT_EQ(::mkdir(path("archive").c_str(), 0700), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
  }
  std::string path(std::string_view relative) const { return base_ + "/" + std::string(relative); }
  void write_file(std::string_view relative, std::string_view bytes) {
    UniqueFd fd(::open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  bool exists(std::string_view relative) const {
    struct stat st {};
    return ::lstat(path(relative).c_str(), &st) == 0;
  }
  UniqueFd archive() const {
    auto fd = open_archive_directory(path("archive"));
    EXPECT_TRUE(fd) << fd.error().message();
    return fd ? std::move(*fd) : UniqueFd();
  }

  std::string base_;
};

struct stat fd_stat(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st;
}

// ---------------------------------------------------------------------------------------
// The directory walk

TEST_F(ArchivePathTest, OpensAnAbsoluteDirectory) {
  struct stat expected {};
  ASSERT_EQ(::stat(path("archive").c_str(), &expected), 0);
  for (const std::string& text : {path("archive"), path("archive") + "/", base_ + "//archive"}) {
    auto fd = open_archive_directory(text);
    ASSERT_TRUE(fd) << text << ": " << fd.error().message();
    struct stat st = fd_stat(fd->get());
    EXPECT_EQ(st.st_ino, expected.st_ino) << text;
    EXPECT_EQ(st.st_dev, expected.st_dev) << text;
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  auto root = open_archive_directory("/");
  ASSERT_TRUE(root);
  struct stat root_stat {};
  ASSERT_EQ(::stat("/", &root_stat), 0);
  EXPECT_EQ(fd_stat(root->get()).st_ino, root_stat.st_ino);
}

TEST_F(ArchivePathTest, RefusesPathsThatAreNotPlainAbsolute) {
  struct Case {
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"tmp/archive", "archive directory is not absolute"},
      {"", "archive directory is not absolute"},
      {"./archive", "archive directory is not absolute"},
      {path("archive/../archive"), "unsafe archive component"},
      {path("archive/./x"), "unsafe archive component"},
      {path("archive/.."), "unsafe archive component"},
      {path("arch") + std::string("\0ive", 4), "unsafe archive component"},
  };
  for (const Case& c : cases) {
    auto fd = open_archive_directory(c.path);
    ASSERT_FALSE(fd) << c.path;
    EXPECT_EQ(fd.error().message(), c.error) << c.path;
    EXPECT_EQ(fd.error().kind(), IoErrorKind::InvalidInput) << c.path;
  }
}

TEST_F(ArchivePathTest, ALinkAnywhereOnThePathFailsTheWalk) {
  ASSERT_EQ(::mkdir(path("archive/inner").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("archive").c_str(), path("middle").c_str()), 0);
  ASSERT_EQ(::symlink(path("archive/inner").c_str(), path("last").c_str()), 0);
  for (const std::string& text : {path("middle/inner"), path("last")}) {
    auto fd = open_archive_directory(text);
    ASSERT_FALSE(fd) << text;
    // O_NOFOLLOW on a link: ELOOP, or ENOTDIR where O_DIRECTORY is checked first.
    const int err = fd.error().raw_os_error().value_or(0);
    EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << text << ": " << fd.error().message();
  }
  auto missing = open_archive_directory(path("archive/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
  write_file("archive/file", "x");
  auto file = open_archive_directory(path("archive/file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().raw_os_error(), ENOTDIR);
}

// ---------------------------------------------------------------------------------------
// File operations by name

TEST_F(ArchivePathTest, OpenReadsAPlainFileOnly) {
  write_file("archive/segment.wav", "RIFF");
  UniqueFd dir = archive();
  auto fd = open_archive_file_at(dir.get(), "segment.wav");
  ASSERT_TRUE(fd) << fd.error().message();
  char buffer[8] = {};
  EXPECT_EQ(::read(fd->get(), buffer, sizeof buffer), 4);
  EXPECT_EQ(::write(fd->get(), "x", 1), -1);  // read-only
  const int flags = ::fcntl(fd->get(), F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

  // A link is never followed.
  ASSERT_EQ(::symlink(path("archive/segment.wav").c_str(), path("archive/link.wav").c_str()), 0);
  auto link = open_archive_file_at(dir.get(), "link.wav");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().raw_os_error(), ELOOP);

  // Opening a pipe does not wait for a writer.
  ASSERT_EQ(::mkfifo(path("archive/pipe").c_str(), 0600), 0);
  auto pipe = open_archive_file_at(dir.get(), "pipe");
  EXPECT_TRUE(pipe) << pipe.error().message();
}

TEST_F(ArchivePathTest, CreateMakesANewPrivateFile) {
  UniqueFd dir = archive();
  const mode_t old_mask = ::umask(0);
  auto fd = create_archive_file_at(dir.get(), "new.json");
  ::umask(old_mask);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::write(fd->get(), "{}", 2), 2);
  struct stat st = fd_stat(fd->get());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  auto again = create_archive_file_at(dir.get(), "new.json");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().raw_os_error(), EEXIST);

  // A dangling link is not followed to create its target.
  ASSERT_EQ(::symlink(path("outside.json").c_str(), path("archive/dangling.json").c_str()), 0);
  auto through_link = create_archive_file_at(dir.get(), "dangling.json");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().raw_os_error(), EEXIST);
  EXPECT_FALSE(exists("outside.json"));
}

TEST_F(ArchivePathTest, EveryOperationRefusesNamesThatAreNotPlainEntries) {
  write_file("outside.txt", "keep");
  ASSERT_EQ(::mkdir(path("archive/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(base_.c_str(), path("archive/up").c_str()), 0);
  UniqueFd dir = archive();
  const std::string names[] = {"../outside.txt",
                               "sub/../../outside.txt",
                               "up/outside.txt",
                               path("outside.txt"),
                               "sub/",
                               ".",
                               "..",
                               std::string("out\0side.txt", 12)};
  for (const std::string& name : names) {
    auto opened = open_archive_file_at(dir.get(), name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().message(), "unsafe archive filename") << name;
    EXPECT_EQ(opened.error().kind(), IoErrorKind::InvalidInput) << name;
    auto created = create_archive_file_at(dir.get(), name);
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().message(), "unsafe archive filename") << name;
    auto removed = remove_archive_file_at(dir.get(), name);
    ASSERT_FALSE(removed) << name;
    EXPECT_EQ(removed.error().message(), "unsafe archive filename") << name;
    EXPECT_EQ(removed.error().kind(), IoErrorKind::InvalidInput) << name;
  }
  EXPECT_TRUE(exists("outside.txt"));
  EXPECT_TRUE(exists("archive/sub"));
}

TEST_F(ArchivePathTest, RemoveUnlinksAnEntryOfTheDirectory) {
  write_file("archive/old.wav", "x");
  write_file("target.wav", "x");
  ASSERT_EQ(::symlink(path("target.wav").c_str(), path("archive/link.wav").c_str()), 0);
  ASSERT_EQ(::mkdir(path("archive/sub").c_str(), 0700), 0);
  UniqueFd dir = archive();

  ASSERT_TRUE(remove_archive_file_at(dir.get(), "old.wav"));
  EXPECT_FALSE(exists("archive/old.wav"));
  // Removing a link removes the link, never its target.
  ASSERT_TRUE(remove_archive_file_at(dir.get(), "link.wav"));
  EXPECT_FALSE(exists("archive/link.wav"));
  EXPECT_TRUE(exists("target.wav"));

  auto missing = remove_archive_file_at(dir.get(), "old.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
  auto directory = remove_archive_file_at(dir.get(), "sub");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().raw_os_error(), EISDIR);
}

TEST_F(ArchivePathTest, CloseReportsItsError) {
  UniqueFd dir = archive();
  const int number = dir.get();
  ASSERT_TRUE(close_fd_checked(std::move(dir)));
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  auto failed = close_fd_checked(UniqueFd());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().raw_os_error(), EBADF);
}

// ---------------------------------------------------------------------------------------
// Service home

constexpr const char* kNoHome =
    "The monitor service has no HOME; configure a writable service home or choose an output "
    "directory.";
constexpr const char* kUnusable =
    "The monitor service HOME is not a usable absolute home; choose an output directory.";

TEST(ServiceHome, Validation) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> cleaned;  // empty: refused
    const char* error = kUnusable;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, kNoHome},
      {"/Users/monitor", "/Users/monitor"},
      {"/Users/monitor/", "/Users/monitor"},
      {"/Users/monitor///", "/Users/monitor"},
      {"/srv//monitor", "/srv//monitor"},
      {"/home/m\xc3\xa9lodie", "/home/m\xc3\xa9lodie"},
      {"/" + std::string(3999, 'h'), "/" + std::string(3999, 'h')},
      {"/" + std::string(4000, 'h'), std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"home/monitor", std::nullopt},
      {"/home/../etc", std::nullopt},
      {"/home/./monitor", std::nullopt},
      {"/home/monitor/..", std::nullopt},
      {"/home/mon\titor", std::nullopt},
      {"/home/monitor\n", std::nullopt},
      {"/home/mon\x7fitor", std::nullopt},
      {"/home/mon\xc2\x85itor", std::nullopt},             // U+0085
      {"/home/mon\xc2\x9fitor", std::nullopt},             // U+009F
      {"/home/mon\xc2\xa0itor", "/home/mon\xc2\xa0itor"},  // U+00A0 is not a control
      {"/home/mon\xffitor", std::nullopt},                 // not text
      {"/dev/null", std::nullopt},
      {"/var/empty", std::nullopt},
      {"/var/empty/", std::nullopt},
      {"/nonexistent//", std::nullopt},
      {"/var/empty/monitor", "/var/empty/monitor"},
      {"/dev/nullx", "/dev/nullx"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> home;
    if (c.home) home = *c.home;
    auto result = validate_service_home(home);
    const std::string shown = c.home ? c.home->substr(0, 40) : "(none)";
    if (c.cleaned) {
      ASSERT_TRUE(result) << shown << ": " << result.error();
      EXPECT_EQ(*result, *c.cleaned) << shown;
    } else {
      ASSERT_FALSE(result) << shown;
      EXPECT_EQ(result.error(), c.error) << shown;
    }
  }
}

TEST(ServiceHome, ReadFromTheEnvironment) {
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> original =
      saved ? std::optional<std::string>(saved) : std::nullopt;

  ASSERT_EQ(::setenv("HOME", "/var/lib/monitor/", 1), 0);
  EXPECT_EQ(service_home_dir(), "/var/lib/monitor");
  ASSERT_EQ(::setenv("HOME", "/var/empty", 1), 0);
  EXPECT_EQ(service_home_dir(), "");
  ASSERT_EQ(::setenv("HOME", "/home/\xff", 1), 0);
  EXPECT_EQ(service_home_dir(), "");
  ASSERT_EQ(::unsetenv("HOME"), 0);
  EXPECT_EQ(service_home_dir(), "");

  if (original) ::setenv("HOME", original->c_str(), 1);
}

}  // namespace
}  // namespace common
