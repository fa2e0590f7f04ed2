// The data lock ownership handle: what an acquisition observes, when it holds, and how the
// registry shares and refuses handles.
#include "server/data_lock_ownership.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/ids.hpp"

namespace server {
namespace {

class DataDir {
 public:
  DataDir() {
    std::string pattern = "/tmp/data-lock-ownership-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    ::chmod(path_.c_str(), 0700);
  }
  ~DataDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  server::LockHolder lock() {
    auto held = server::take_data_lock(path_);
    EXPECT_TRUE(held) << held.error().message();
    return held.value_or(nullptr);
  }

  struct stat make_database() {
    const std::string db = *this / kEventsDatabaseName;
    const int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
    struct stat status {};
    ::stat(db.c_str(), &status);
    return status;
  }

 private:
  std::string path_;
};

void write_record(const server::LockHolder& lock, const OwnershipRecord& record) {
  const auto bytes = encode_ownership_record(record);
  ASSERT_EQ(::pwrite(lock->fd(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
}

OwnershipRecord record_for(const struct stat& database, std::uint8_t kind) {
  OwnershipRecord record;
  record.kind = kind;
  record.database_device = database.st_dev;
  record.database_inode = database.st_ino;
  record.owner_token.fill(0x5A);
  return record;
}

std::string reason_of(const SharedOwnership& handle) {
  auto locked = handle->state().lock();
  const Observation& observation = (*locked)->observation;
  if (observation.database_state != DatabaseState::Unavailable) return "available";
  return observation.reason ? observation.reason->message() : "<no reason>";
}

const std::string kUnavailable = "remote ACK database ownership unavailable";

TEST(DataLockOwnership, EmptyLockAndNoDatabaseHold) {
  DataDir dir;
  auto lock = dir.lock();
  auto handle = acquire_remote_ack_ownership(dir.path(), lock);
  EXPECT_EQ(reason_of(handle), "available");
  EXPECT_FALSE(handle->is_closed());
  EXPECT_GE(handle->directory_fd(), 0);
  auto locked = handle->state().lock();
  EXPECT_EQ((*locked)->observation.database_state, DatabaseState::Absent);
  EXPECT_FALSE((*locked)->observation.record);
}

TEST(DataLockOwnership, SameRequestSharesOneHandleUntilReleased) {
  DataDir dir;
  auto lock = dir.lock();
  auto first = acquire_remote_ack_ownership(dir.path(), lock);
  auto second = acquire_remote_ack_ownership(dir.path() + "/", lock);
  EXPECT_EQ(first.get(), second.get());
  const RemoteAckOwnership* old = first.get();
  first.reset();
  second.reset();
  auto fresh = acquire_remote_ack_ownership(dir.path(), lock);
  EXPECT_EQ(reason_of(fresh), "available");
  (void)old;
}

TEST(DataLockOwnership, AnotherPathToTheSameLockIsRefusedWhileTheFirstLives) {
  DataDir dir;
  auto lock = dir.lock();
  auto first = acquire_remote_ack_ownership(dir.path(), lock);
  ASSERT_EQ(reason_of(first), "available");
  // ".." is no normal component, so this spelling never names the same path.
  const std::string name = std::filesystem::path(dir.path()).filename().string();
  auto dotted = acquire_remote_ack_ownership(dir.path() + "/../" + name, lock);
  EXPECT_EQ(reason_of(dotted), kUnavailable);
  EXPECT_NE(dotted.get(), first.get());

  // A second real name of the same directory: a bind mount in a mount namespace of a child.
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  const std::string alias = dir.path() + "-alias";
  ASSERT_EQ(::mkdir(alias.c_str(), 0700), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (::mount(dir.path().c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(2);
    auto other = acquire_remote_ack_ownership(alias, lock);
    ::_exit(reason_of(other) == kUnavailable && other.get() != first.get() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::rmdir(alias.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "mount namespaces are not available here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DataLockOwnership, DirectoryAndLockFileMustBePrivate) {
  {
    DataDir dir;
    auto lock = dir.lock();
    ::chmod(dir.path().c_str(), 0750);
    EXPECT_EQ(reason_of(acquire_remote_ack_ownership(dir.path(), lock)), kUnavailable);
  }
  {
    DataDir dir;
    auto lock = dir.lock();
    ASSERT_EQ(::link((dir / "data.lock").c_str(), (dir / "second-link").c_str()), 0);
    auto handle = acquire_remote_ack_ownership(dir.path(), lock);
    EXPECT_EQ(reason_of(handle), kUnavailable);
    EXPECT_TRUE(handle->is_closed());
    EXPECT_LT(handle->directory_fd(), 0);
  }
  {
    DataDir dir;
    auto lock = dir.lock();
    EXPECT_EQ(reason_of(acquire_remote_ack_ownership("relative/dir", lock)), kUnavailable);
  }
  {
    // "data.lock" in the directory must name the locked file itself.
    DataDir dir;
    auto lock = dir.lock();
    ASSERT_EQ(::rename((dir / "data.lock").c_str(), (dir / "moved.lock").c_str()), 0);
    auto handle = acquire_remote_ack_ownership(dir.path(), lock);
    EXPECT_EQ(reason_of(handle), "No such file or directory (os error 2)");
  }
}

TEST(DataLockOwnership, TheLockMustBeHeld) {
  DataDir dir;
  const std::string path = dir / "data.lock";
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  auto unlocked = server::wrap_lock_fd(std::move(fd));
  EXPECT_EQ(reason_of(acquire_remote_ack_ownership(dir.path(), unlocked)),
            "recording descriptor does not own a whole-file exclusive OFD lock");
}

TEST(DataLockOwnership, RecordsAgainstTheDatabase) {
  {
    // A committed record naming a database that is not there.
    DataDir dir;
    auto lock = dir.lock();
    struct stat fake {};
    fake.st_dev = 1;
    fake.st_ino = 2;
    write_record(lock, record_for(fake, 2));
    EXPECT_EQ(reason_of(acquire_remote_ack_ownership(dir.path(), lock)), kUnavailable);
  }
  {
    // Initialised but not committed.
    DataDir dir;
    auto lock = dir.lock();
    write_record(lock, record_for(dir.make_database(), 1));
    EXPECT_EQ(reason_of(acquire_remote_ack_ownership(dir.path(), lock)), kUnavailable);
  }
  {
    DataDir dir;
    auto lock = dir.lock();
    const struct stat database = dir.make_database();
    write_record(lock, record_for(database, 2));
    auto handle = acquire_remote_ack_ownership(dir.path(), lock);
    ASSERT_EQ(reason_of(handle), "available");
    auto locked = handle->state().lock();
    EXPECT_EQ((*locked)->observation.database_state, DatabaseState::Present);
    EXPECT_EQ((*locked)->observation.record, record_for(database, 2));
  }
  {
    // A database that is present while the lock file is still empty is fine.
    DataDir dir;
    auto lock = dir.lock();
    dir.make_database();
    EXPECT_EQ(reason_of(acquire_remote_ack_ownership(dir.path(), lock)), "available");
  }
}

TEST(DataLockOwnership, RecordReader) {
  DataDir dir;
  auto lock = dir.lock();
  EXPECT_FALSE(read_ownership_record(lock->fd()).value());

  OwnershipRecord record;
  record.kind = 2;
  record.database_device = 0x0102030405060708;
  record.database_inode = 0x1112131415161718;
  record.owner_token.fill(0xEE);
  const auto bytes = encode_ownership_record(record);
  // Golden layout: magic, kind, zeros, big-endian device and inode, token, zeros, digest.
  EXPECT_EQ(common::hex_encode_lower(std::span<const std::uint8_t>(bytes.data(), 64)),
            "544c564e41434b31"
            "0200000000000000"
            "0102030405060708"
            "1112131415161718"
            "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
            "00000000000000000000000000000000");
  EXPECT_EQ(common::hex_encode_lower(std::span<const std::uint8_t>(bytes.data() + 64, 32)),
            common::sha256_hex(std::span<const std::uint8_t>(bytes.data(), 64)));
  write_record(lock, record);
  EXPECT_EQ(read_ownership_record(lock->fd()).value(), record);

  const auto refused_after = [&](auto change) {
    auto copy = bytes;
    change(copy);
    EXPECT_EQ(::pwrite(lock->fd(), copy.data(), copy.size(), 0), 96);
    auto read = read_ownership_record(lock->fd());
    return !read && read.error().message() == kUnavailable;
  };
  EXPECT_TRUE(refused_after([](auto& b) { b[0] = 'X'; }));
  EXPECT_TRUE(refused_after([](auto& b) { b[8] = 3; }));
  EXPECT_TRUE(refused_after([](auto& b) { b[9] = 1; }));
  EXPECT_TRUE(refused_after([](auto& b) { b[50] = 1; }));
  EXPECT_TRUE(refused_after([](auto& b) { b[95] ^= 1; }));

  ASSERT_EQ(::ftruncate(lock->fd(), 95), 0);
  EXPECT_EQ(read_ownership_record(lock->fd()).error().message(), kUnavailable);
}

TEST(DataLockOwnership, LockProof) {
  DataDir dir;
  auto lock = dir.lock();
  EXPECT_TRUE(verify_exclusive_lock(lock->fd()));
  common::UniqueFd second(::open((dir / "data.lock").c_str(), O_RDWR | O_CLOEXEC));
  auto refused = verify_exclusive_lock(second.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "recording descriptor does not own a whole-file exclusive OFD lock");
}

TEST(DataLockOwnership, RevalidationNoticesAReplacedLockFile) {
  DataDir dir;
  auto lock = dir.lock();
  auto handle = acquire_remote_ack_ownership(dir.path(), lock);
  ASSERT_TRUE(revalidate_ownership(*handle));
  ASSERT_EQ(::unlink((dir / "data.lock").c_str()), 0);
  const int fd = ::open((dir / "data.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ::close(fd);
  auto refused = revalidate_ownership(*handle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kUnavailable);
  // A new request for the same lock now cannot reuse the live handle.
  EXPECT_EQ(reason_of(acquire_remote_ack_ownership(dir.path(), lock)), kUnavailable);
}

}  // namespace
}  // namespace server
