#include "logger/writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logger/capacity.hpp"
#include "support/run_in_child.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace logger {
namespace {

constexpr std::string_view kWriterOwner = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kWriterSession = "fedcba9876543210fedcba9876543210";
constexpr std::uint64_t kWriterMiB = 1048576;

// HOME replaced for one test, put back afterwards.
class HomeOverride {
 public:
  explicit HomeOverride(const std::string& home) {
    if (const char* old = std::getenv("HOME")) previous_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    if (previous_) {
      ::setenv("HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> previous_;
};

RecorderSettings writer_settings(const std::string& output_path, bool enabled = true) {
  RecorderSettings s;
  s.enabled = enabled;
  s.output_path = output_path;
  return s;
}

std::string private_dir(const test_support::TempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  ::mkdir(path.c_str(), 0700);
  return path;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RecordingRoot, DefaultDirectoriesAreMadePrivateOnFirstOpening) {
  test_support::TempDir home;
  HomeOverride override(home.path());
  const std::string output = default_recording_path();
  ASSERT_EQ(output, home.path() + "/Tolvane/recordings");
  const RecorderSettings settings = writer_settings(output);

  // Before the first opening the check measures the home's volume.
  EXPECT_TRUE(check_recording_destination(settings).has_value());
  auto not_created = open_recording_root(settings, false);
  ASSERT_FALSE(not_created.has_value());
  EXPECT_EQ(not_created.error().kind(), common::IoErrorKind::NotFound);

  auto root = open_recording_root(settings, true);
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(mode_of(home / "Tolvane"), 0700u);
  EXPECT_EQ(mode_of(output), 0700u);
  // A second opening accepts what exists.
  EXPECT_TRUE(open_recording_root(settings, true).has_value());
  EXPECT_TRUE(check_recording_destination(settings).has_value());

  // Another path is never created.
  auto other = open_recording_root(writer_settings(home / "elsewhere"), true);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), common::IoErrorKind::NotFound);
}

TEST(RecordingDestination, MessagesOfTheCheck) {
  test_support::TempDir dir;
  const std::string missing = dir / "missing";
  // Nothing to record, nothing to check.
  EXPECT_TRUE(check_recording_destination(writer_settings(missing, false)).has_value());

  auto unavailable = check_recording_destination(writer_settings(missing));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().kind(), common::IoErrorKind::NotFound);
  EXPECT_EQ(unavailable.error().message(),
            "Recording destination is unavailable: No such file or directory (os error 2). Choose "
            "an existing service-owned directory, or use the default recordings directory.");

  // A quota alone asks for the check even when recording is off.
  RecorderSettings quota = writer_settings(missing, false);
  quota.recording_quota.sources.push_back({"a", 5});
  EXPECT_FALSE(check_recording_destination(quota).has_value());
  RecorderSettings windows = writer_settings(missing, false);
  windows.recording_windows.push_back({"w", 1, 2});
  EXPECT_TRUE(check_recording_destination(windows).has_value());
  windows.restart_resume = http::RestartResume::SystemClock;
  EXPECT_FALSE(check_recording_destination(windows).has_value());

  // A root that group members may write is refused by the check and by the lease.
  const std::string shared = private_dir(dir, "shared");
  ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
  auto group_writable = check_recording_destination(writer_settings(shared));
  ASSERT_FALSE(group_writable.has_value());
  EXPECT_EQ(group_writable.error().kind(), common::IoErrorKind::InvalidInput);
  EXPECT_EQ(group_writable.error().message(), kNotServiceOwned);
  EXPECT_EQ(group_writable.error().message().size(), 83u);
  auto lease = prepare_session_lease(writer_settings(shared), kWriterOwner, kWriterSession);
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().message(), kNotServiceOwned);
  // Recording off with a quota: ownership is all that is checked.
  RecorderSettings off = writer_settings(private_dir(dir, "ok"), false);
  off.recording_quota.global_limit_mib = 10;
  EXPECT_TRUE(check_recording_destination(off).has_value());
}

TEST(RecordingDestination, CapacityRules) {
  const auto with = [](std::uint64_t available, bool ro = false, bool nodes_reported = true,
                       std::uint64_t nodes = 10) {
    VolumeCapacity c;
    c.available_bytes = c.free_bytes = c.total_bytes = available;
    c.read_only = ro;
    c.file_nodes_reported = nodes_reported;
    c.available_file_nodes = nodes;
    return c;
  };
  struct Case {
    const char* name;
    VolumeCapacity capacity;
    std::uint32_t reserve;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"reserve equal to the space", with(100 * kWriterMiB), 100,
       "The recording destination has insufficient free space for the 100 MiB reserve."},
      {"one MiB more", with(101 * kWriterMiB), 100, ""},
      {"one byte more", with(100 * kWriterMiB + 1), 100, ""},
      {"no reserve", with(1), 0, ""},
      {"read-only", with(kWriterMiB, true), 0, std::string(kDestinationReadOnly)},
      {"no bytes", with(0), 0, std::string(kDestinationNoSpace)},
      {"no file nodes", with(kWriterMiB, false, true, 0), 0, std::string(kDestinationNoSpace)},
      {"file nodes not counted", with(kWriterMiB, false, false, 0), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_destination_capacity(c.capacity, c.reserve);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  // A full volume stays a full volume.
  EXPECT_EQ(check_destination_capacity(with(0), 0).error().kind(),
            common::IoErrorKind::StorageFull);
}

TEST(VolumeCapacityCounters, ReadAndRefused) {
  struct statvfs s {};
  s.f_bsize = 4096;
  s.f_frsize = 0;  // falls back to the block size
  s.f_blocks = 100;
  s.f_bfree = 50;
  s.f_bavail = 40;
  auto c = volume_capacity_from(s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->available_bytes, 40u * 4096);
  EXPECT_FALSE(c->file_nodes_reported);
  s.f_files = 10;
  s.f_ffree = 11;
  EXPECT_EQ(volume_capacity_from(s).error().message(), kInvalidCapacityCounters);
  s.f_ffree = 5;
  s.f_favail = 5;
  s.f_flag = ST_RDONLY;
  c = volume_capacity_from(s);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->read_only);
  EXPECT_EQ(c->available_file_nodes, 5u);
  s.f_bavail = 60;
  EXPECT_EQ(volume_capacity_from(s).error().message(), kInvalidCapacityCounters);
  s.f_bavail = 40;
  s.f_frsize = 1ULL << 60;
  EXPECT_EQ(volume_capacity_from(s).error().message(), kCapacityCounterOverflow);

  test_support::TempDir dir;
  common::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto real = read_volume_capacity(fd.get());
  ASSERT_TRUE(real.has_value());
  EXPECT_LE(real->available_bytes, real->free_bytes);
}

// A second process holding the lock: `flock -n` on the lease file, reporting once it holds it.
class ExternalLockHolder {
 public:
  explicit ExternalLockHolder(const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::execlp("flock", "flock", "-n", path.c_str(), "sh", "-c", "echo held; exec sleep 30",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[8] = {};
    held_ = ::read(fds[0], buffer, sizeof buffer) > 0;
    ::close(fds[0]);
  }
  ~ExternalLockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(SessionLease, TakenWrittenAndExclusive) {
  test_support::TempDir dir;
  const std::string root = private_dir(dir, "root");
  const RecorderSettings settings = writer_settings(root);
  auto ledger = std::make_shared<recording_quota::QuotaLedger>();
  recording_quota::InstalledLedger installed(ledger);

  auto request = prepare_session_lease(settings, kWriterOwner, kWriterSession);
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(ledger->reserved_bytes(), request->line.size());
  auto lease = acquire_session_lease(std::move(*request));
  ASSERT_TRUE(lease.has_value()) << lease.error().message();
  const std::string path = root + "/.tolvane-session-" + std::string(kWriterSession);
  EXPECT_EQ(file_text(path), "tolvane-session-v1:" + std::string(kWriterOwner) + ":" +
                                 std::string(kWriterSession) + "\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(ledger->reserved_bytes(), 0u);
  EXPECT_EQ(ledger->used_bytes(), 85u);

  // Another process cannot take it, and is told so at once.
  const auto started = std::chrono::steady_clock::now();
  const auto other = test_support::run_program({"flock", "-n", path, "true"});
  EXPECT_EQ(other.status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // Ids that are not the fixed form never reach a file name.
  EXPECT_EQ(prepare_session_lease(settings, kWriterOwner, "../x").error().message(),
            kInvalidLeaseIdentity);
}

TEST(SessionLease, HeldElsewhereIsRefusedAtOnce) {
  test_support::TempDir dir;
  const std::string root = private_dir(dir, "root");
  const std::string path = root + "/.tolvane-session-" + std::string(kWriterSession);
  ExternalLockHolder holder(path);
  if (!holder.held()) GTEST_SKIP() << "the flock program could not hold the lease file";
  auto ledger = std::make_shared<recording_quota::QuotaLedger>();
  recording_quota::InstalledLedger installed(ledger);

  auto request = prepare_session_lease(writer_settings(root), kWriterOwner, kWriterSession);
  ASSERT_TRUE(request.has_value());
  const auto started = std::chrono::steady_clock::now();
  auto lease = acquire_session_lease(std::move(*request));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().kind(), common::IoErrorKind::InvalidInput);
  EXPECT_EQ(lease.error().message(), kLeaseHeld);
  // The credit went back and nothing was written into the holder's file.
  EXPECT_EQ(ledger->reserved_bytes(), 0u);
  EXPECT_EQ(ledger->used_bytes(), 0u);
  EXPECT_EQ(file_text(path), "");
}

TEST(IntentFile, InclusiveEnvelope) {
  test_support::TempDir dir;
  const std::string root = private_dir(dir, "root");
  common::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string id = std::string(kWriterSession) + "-0000000000000001";
  const std::string exact(8192, 'x');
  ASSERT_TRUE(write_intent_file(fd.get(), id, exact).has_value());
  EXPECT_EQ(file_text(root + "/" + id + ".intent"), exact);
  EXPECT_EQ(mode_of(root + "/" + id + ".intent"), 0600u);

  const std::string id2 = std::string(kWriterSession) + "-0000000000000002";
  auto over = write_intent_file(fd.get(), id2, std::string(8193, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), common::IoErrorKind::InvalidInput);
  EXPECT_EQ(over.error().message(), kIntentTooLarge);
  EXPECT_EQ(::access((root + "/" + id2 + ".intent").c_str(), F_OK), -1);

  auto again = write_intent_file(fd.get(), id, "y\n");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), common::IoErrorKind::AlreadyExists);
}

TEST(WriterErrors, QuotaMappingAndControlCharacters) {
  const common::IoError plain = common::other_io_error("disk says no");
  const common::IoError coded = recording_quota::quota_stop_error(1);
  RecorderSettings none;
  EXPECT_EQ(quota_storage_error(none, plain).message(), "disk says no");
  RecorderSettings limited;
  limited.recording_quota.global_limit_mib = 1;
  EXPECT_EQ(quota_storage_error(limited, plain).kind(), common::IoErrorKind::StorageFull);
  EXPECT_FALSE(recording_quota::quota_stop_code(quota_storage_error(limited, plain)));
  EXPECT_EQ(recording_quota::quota_stop_code(quota_storage_error(limited, coded)), 1);
  EXPECT_EQ(quota_storage_error(limited, coded).message(), "global_recording_quota_exhausted");

  EXPECT_FALSE(has_control_character("source", "run"));
  EXPECT_TRUE(has_control_character("a\x1f", "run"));
  EXPECT_TRUE(has_control_character("a", "\xc2\x85"));  // U+0085
  EXPECT_TRUE(has_control_character("a", "\x7f"));
  EXPECT_FALSE(has_control_character("\xc2\xa0", "b"));  // U+00A0 is text
  EXPECT_GT(unix_now_ms(), 1600000000000u);
}

// ---------------------------------------------------------------------------------------
// Volumes made in a mount namespace of a child process.

std::string in_mount_namespace(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return "skip: mount namespaces need root";
  return test_support::run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare(CLONE_NEWNS) failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "skip: the root mount cannot be made private";
    return body();
  });
}

void expect_namespace_report(const std::string& report) {
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

std::string expect_text(const std::string& what, const std::string& found,
                        const std::string& wanted) {
  return found == wanted ? "" : what + ": got \"" + found + "\", wanted \"" + wanted + "\"";
}

TEST(RecordingDestinationMounts, FullTmpfsKeepsItsKind) {
  test_support::TempDir dir;
  const std::string volume = dir / "volume";
  ::mkdir(volume.c_str(), 0700);
  expect_namespace_report(in_mount_namespace([&]() -> std::string {
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      return "skip: tmpfs cannot be mounted";
    const std::string root = volume + "/rec";
    ::mkdir(root.c_str(), 0700);
    RecorderSettings s = writer_settings(root);
    if (!check_recording_destination(s)) return "an empty volume was refused";
    s.capacity_policy.reserve_free_mib = 1;
    auto reserve = check_recording_destination(s);
    if (reserve) return "a 1 MiB reserve passed on a 1 MiB volume";
    if (auto e = expect_text("reserve", reserve.error().message(),
                             "The recording destination has insufficient free space for the 1 "
                             "MiB reserve.");
        !e.empty())
      return e;
    // Fill it.
    {
      common::UniqueFd fill(::open((root + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      std::string block(65536, 'z');
      while (::write(fill.get(), block.data(), block.size()) > 0) {
      }
    }
    s.capacity_policy.reserve_free_mib = 0;
    auto full = check_recording_destination(s);
    if (full) return "a full volume passed";
    if (auto e = expect_text("full", full.error().message(), std::string(kDestinationNoSpace));
        !e.empty())
      return e;
    common::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto intent = write_intent_file(
        root_fd.get(), std::string(kWriterSession) + "-0000000000000001", std::string(4096, 'i'));
    if (intent) return "an intent was written on a full volume";
    if (intent.error().kind() != common::IoErrorKind::StorageFull)
      return "the intent's error lost its kind: " + intent.error().diagnostic();
    return "";
  }));
}

TEST(RecordingDestinationMounts, ReadOnlyBind) {
  test_support::TempDir dir;
  const std::string volume = private_dir(dir, "volume");
  const std::string root = volume + "/rec";
  ::mkdir(root.c_str(), 0700);
  expect_namespace_report(in_mount_namespace([&]() -> std::string {
    if (::mount(volume.c_str(), volume.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, volume.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return "skip: a read-only bind mount cannot be made";
    auto result = check_recording_destination(writer_settings(root));
    if (result) return "a read-only destination passed";
    return expect_text("read-only", result.error().message(), std::string(kDestinationReadOnly));
  }));
}

TEST(RecordingDestinationMounts, ExpectedMountMissingOrChanged) {
  test_support::TempDir dir;
  const std::string mount_point = private_dir(dir, "archive");
  const std::string other = private_dir(dir, "other");
  expect_namespace_report(in_mount_namespace([&]() -> std::string {
    RecorderSettings s = writer_settings(mount_point + "/rec");
    s.storage.mount_point = mount_point;
    auto unmounted = open_recording_root(s, true);
    if (unmounted) return "an unmounted archive opened";
    if (auto e = expect_text("unmounted", unmounted.error().message(),
                             std::string(kMountMissingOrChanged));
        !e.empty())
      return e;
    auto unmounted_check = check_recording_destination(s);
    if (unmounted_check ||
        unmounted_check.error().message().find(kMountMissingOrChanged) == std::string::npos)
      return "the destination check did not name the missing mount";

    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0 ||
        ::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
      return "skip: tmpfs cannot be mounted";
    ::mkdir((mount_point + "/rec").c_str(), 0700);
    auto mounted = open_recording_root(s, true);
    if (!mounted) return "the mounted archive failed: " + mounted.error().message();
    auto identity = probe_expected_mount(mount_point, std::string_view("tmpfs"));
    if (!identity || identity->fs_type != "tmpfs" || identity->mount_on != mount_point)
      return "the probe did not describe the tmpfs";
    s.storage.fs_type = "ext4";
    auto wrong_type = open_recording_root(s, true);
    if (wrong_type || wrong_type.error().message() != kMountMissingOrChanged)
      return "a mount of another type was accepted";

    // A lease directory on another volume than the root.
    s.storage.fs_type.reset();
    s.storage.mount_point.reset();
    s.output_path = other;
    auto request = prepare_session_lease(s, kWriterOwner, kWriterSession);
    if (!request) return "lease preparation failed: " + request.error().message();
    auto lease = acquire_session_lease(std::move(*request));
    if (!lease) return "lease failed: " + lease.error().message();
    auto changed = check_session_archive(*lease, mounted->get());
    if (changed) return "a lease on another volume passed";
    if (auto e =
            expect_text("archive", changed.error().message(), std::string(kSessionArchiveChanged));
        !e.empty())
      return e;
    if (!check_session_archive(*lease, lease->directory.get())) return "the same volume failed";
    return "";
  }));
}

}  // namespace
}  // namespace logger
