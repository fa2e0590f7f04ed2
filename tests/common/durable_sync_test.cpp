#include "common/durable_sync.hpp"
#include "common/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_dir.hpp"

namespace common {
namespace {

struct SyncCase {
  const char* name;
  int error;
  SyncTarget target;
  std::optional<SyncOutcome> outcome;  // none: an error of the kind below
  IoErrorKind kind = IoErrorKind::Other;
};

TEST(DurableSync, RefusalsAreForgivenOnlyForDirectories) {
  const SyncCase cases[] = {
      {"directory EINVAL", EINVAL, SyncTarget::Directory, SyncOutcome::NotSupported},
      {"directory EOPNOTSUPP", EOPNOTSUPP, SyncTarget::Directory, SyncOutcome::NotSupported},
      {"directory ENOTSUP", ENOTSUP, SyncTarget::Directory, SyncOutcome::NotSupported},
      // The number another system gives EOPNOTSUPP is ENETRESET here: never success.
      {"directory ENETRESET", ENETRESET, SyncTarget::Directory, std::nullopt,
       IoErrorKind::Uncategorized},
      {"directory EIO", EIO, SyncTarget::Directory, std::nullopt, IoErrorKind::InputOutputError},
      {"file EINVAL", EINVAL, SyncTarget::File, std::nullopt, IoErrorKind::InvalidInput},
      {"file EOPNOTSUPP", EOPNOTSUPP, SyncTarget::File, std::nullopt, IoErrorKind::Unsupported},
      {"file ENOSPC", ENOSPC, SyncTarget::File, std::nullopt, IoErrorKind::StorageFull},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = sync_failure_outcome(c.error, c.target);
    if (c.outcome) {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().raw_os_error(), c.error);
      if (c.kind != IoErrorKind::Uncategorized) {
        EXPECT_EQ(outcome.error().kind(), c.kind);
      }
    }
  }
}

TEST(DurableSync, RealFilesAndDirectoriesSync) {
  test_support::TempDir dir;
  common::UniqueFd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);
  common::UniqueFd f(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(f);
  ASSERT_EQ(::write(f.get(), "x", 1), 1);
  EXPECT_TRUE(sync_file(f.get()).has_value());
  auto outcome = sync_directory(d.get());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, SyncOutcome::Synced);
  // A closed descriptor is an error, never durability.
  EXPECT_FALSE(sync_file(-1).has_value());
  EXPECT_FALSE(sync_directory(-1).has_value());
}

}  // namespace
}  // namespace common
