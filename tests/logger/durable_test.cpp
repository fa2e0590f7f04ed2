#include "logger/durable.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_dir.hpp"

namespace logger {
namespace {

TEST(PrivateRecoveryDirectory, OwnedAndPrivateOnly) {
  test_support::TempDir dir;
  const std::string owned_dir = dir / "private";
  ASSERT_EQ(::mkdir(owned_dir.c_str(), 0700), 0);
  EXPECT_TRUE(open_private_recovery_directory(owned_dir).has_value());

  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0750), 0);
  auto refused = open_private_recovery_directory(shared);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kRecoveryDirectoryNotPrivate);

  // A link as the last component is not followed, even to a private directory.
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(owned_dir.c_str(), link.c_str()), 0);
  auto linked = open_private_recovery_directory(link);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().raw_os_error(), ENOTDIR);

  auto relative = open_private_recovery_directory("relative/dir");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message(), "archive directory is not absolute");
  auto dotted = open_private_recovery_directory(owned_dir + "/../private");
  ASSERT_FALSE(dotted.has_value());
  EXPECT_EQ(dotted.error().message(), "unsafe archive component");
}

}  // namespace
}  // namespace logger
