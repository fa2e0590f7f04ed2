// The recording root, destination checks, session lease and intent files. The root is opened
// by descriptor and everything after goes relative to it, so a path swapped under the writer
// cannot redirect a file; volume identities are compared before and after so a mount that
// appears or vanishes mid-open is noticed.
#include "logger/writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/archive_path.hpp"
#include "common/display_label.hpp"
#include "common/ids.hpp"
#include "common/private_file.hpp"
#include "common/utf8.hpp"
#include "logger/durable.hpp"
#include "platform/mounts.hpp"

namespace logger {

namespace {

constexpr std::string_view kRecordingsSuffix = "/Tolvane/recordings";
constexpr std::string_view kLeaseLinePrefix = "tolvane-session-v1:";
constexpr std::uint64_t kMiB = 1048576;

common::IoError insufficient_reserve_error(std::uint32_t reserve_mib) {
  return common::IoError(common::IoErrorKind::StorageFull,
                         "The recording destination has insufficient free space for the " +
                             std::to_string(reserve_mib) + " MiB reserve.");
}

// mkdirat with mode 0700; an entry that already exists is accepted (a concurrent creator or an
// earlier run), and the open that follows decides whether it is a usable directory.
common::IoResult<common::UniqueFd> make_and_open_directory(int parent_fd, const char* name) {
  if (::mkdirat(parent_fd, name, 0700) != 0 && errno != EEXIST)
    return common::io_failure(common::IoError::last_os_error());
  common::UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return common::io_failure(common::IoError::last_os_error());
  return fd;
}

// The parent of the parent of an absolute path ("/h/Tolvane/recordings" gives "/h").
std::optional<std::string> grandparent(std::string_view path) {
  for (int i = 0; i < 2; ++i) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() <= 1) return std::nullopt;
    path = path.substr(0, slash == 0 ? 1 : slash);
  }
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

common::IoResult<void> create_default_directories(std::string_view output_path) {
  auto home = grandparent(output_path);
  if (!home) return common::io_failure(common::invalid_input_error(kMissingServiceHome));
  auto home_fd = common::open_archive_directory(*home);
  if (!home_fd) return common::io_failure(std::move(home_fd.error()));
  auto tolvane = make_and_open_directory(home_fd->get(), "Tolvane");
  if (!tolvane) return common::io_failure(std::move(tolvane.error()));
  auto recordings = make_and_open_directory(tolvane->get(), "recordings");
  if (!recordings) return common::io_failure(std::move(recordings.error()));
  return {};
}

bool is_default_output(const RecorderSettings& settings) {
  return !settings.output_path.empty() && settings.output_path == default_recording_path();
}

common::IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::io_failure(common::IoError::last_os_error());
    }
    if (n == 0) return common::io_failure(common::IoError::of_kind(common::IoErrorKind::WriteZero));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The lease file of a session that already exists: held by another holder is the lease
// conflict; an abandoned file of the same session stays untouched and the creation's error
// stands.
common::IoError existing_lease_error(int root_fd, const std::string& name,
                                     common::IoError create_error) {
  auto existing = common::open_archive_file_at(root_fd, name);
  if (!existing) return create_error;
  if (::flock(existing->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return common::invalid_input_error(kLeaseHeld);
  return create_error;
}

}  // namespace

std::string default_recording_path() {
  std::string home = common::service_home_dir();
  if (home.empty()) return {};
  return home + std::string(kRecordingsSuffix);
}

common::IoResult<ArchiveMountIdentity> read_archive_mount_identity(int dir_fd) {
  auto status = platform::volume_status(dir_fd);
  if (!status) return common::io_failure(std::move(status.error()));
  if (status->mount_found && !common::is_utf8(status->mount_on))
    return common::io_failure(common::invalid_input_error(kMountPointNotUtf8));
  auto identity = common::filesystem_identity_from_volume(*status);
  if (!identity) return common::io_failure(std::move(identity.error()));
  return ArchiveMountIdentity{std::move(identity->mount_on), std::move(identity->fs_type),
                              identity->fsid};
}

common::IoResult<ArchiveMountIdentity> probe_expected_mount(
    std::string_view mount_point, std::optional<std::string_view> fs_type) {
  const auto missing = [] {
    return common::io_failure(common::other_io_error(kMountMissingOrChanged));
  };
  auto dir = common::open_archive_directory(mount_point);
  if (!dir) return missing();
  auto identity = read_archive_mount_identity(dir->get());
  if (!identity) {
    if (identity.error().message() == kMountPointNotUtf8) return identity;
    return missing();
  }
  if (identity->mount_on != mount_point) return missing();
  if (fs_type && identity->fs_type != *fs_type) return missing();
  return identity;
}

common::IoResult<std::optional<ArchiveMountIdentity>> expected_archive_mount(
    const RecorderSettings& settings) {
  if (!settings.storage.mount_point) return std::optional<ArchiveMountIdentity>{};
  std::optional<std::string_view> fs_type;
  if (settings.storage.fs_type) fs_type = *settings.storage.fs_type;
  auto probed = probe_expected_mount(*settings.storage.mount_point, fs_type);
  if (!probed) return common::io_failure(std::move(probed.error()));
  return std::optional<ArchiveMountIdentity>(std::move(*probed));
}

common::IoResult<common::UniqueFd> open_recording_root(const RecorderSettings& settings,
                                                       bool may_create_default) {
  auto expected = expected_archive_mount(settings);
  if (!expected) return common::io_failure(std::move(expected.error()));
  if (may_create_default && !settings.has_storage_mount() && settings.enabled &&
      is_default_output(settings)) {
    if (auto made = create_default_directories(settings.output_path); !made)
      return common::io_failure(std::move(made.error()));
  }
  auto root = common::open_archive_directory(settings.output_path);
  if (!root || !*expected) return root;

  auto identity = read_archive_mount_identity(root->get());
  if (!identity) return common::io_failure(std::move(identity.error()));
  if (!(*identity == **expected))
    return common::io_failure(common::other_io_error(kVolumeChangedWhileOpening));
  auto again = expected_archive_mount(settings);
  if (!again) return common::io_failure(std::move(again.error()));
  if (!(*again == *expected))
    return common::io_failure(common::other_io_error(kMountChangedWhileOpening));
  return root;
}

common::IoResult<void> check_service_owned_directory(int dir_fd) {
  struct stat status {};
  if (::fstat(dir_fd, &status) != 0) return common::io_failure(common::IoError::last_os_error());
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return common::io_failure(common::invalid_input_error(kNotServiceOwned));
  return {};
}

common::IoResult<void> check_destination_capacity(const VolumeCapacity& capacity,
                                                  std::uint32_t reserve_free_mib) {
  if (capacity.read_only)
    return common::io_failure(common::IoError(common::IoErrorKind::ReadOnlyFilesystem,
                                              std::string(kDestinationReadOnly)));
  if (capacity.available_bytes == 0 ||
      (capacity.file_nodes_reported && capacity.available_file_nodes == 0))
    return common::io_failure(
        common::IoError(common::IoErrorKind::StorageFull, std::string(kDestinationNoSpace)));
  // The reserve must leave room: equal to the available space is not enough.
  if (std::uint64_t{reserve_free_mib} * kMiB < capacity.available_bytes) return {};
  return common::io_failure(insufficient_reserve_error(reserve_free_mib));
}

common::IoResult<void> check_recording_destination(const RecorderSettings& settings) {
  const bool scheduled =
      (settings.recording_recurrence && !settings.recording_recurrence->rules.empty()) ||
      (!settings.recording_windows.empty() && settings.restart_resume != http::RestartResume::Off);
  if (!settings.enabled && !scheduled && !settings.has_quota_limit()) return {};

  common::UniqueFd measured;
  auto root = open_recording_root(settings, false);
  if (root) {
    if (auto owned = check_service_owned_directory(root->get()); !owned) return owned;
    if (!settings.enabled) return {};
    measured = std::move(*root);
  } else {
    // The default directories are made when recording first opens the root; until then the
    // home's volume is the one that will hold them.
    const bool default_pending = settings.enabled && !settings.has_storage_mount() &&
                                 root.error().kind() == common::IoErrorKind::NotFound &&
                                 is_default_output(settings);
    std::optional<common::IoResult<common::UniqueFd>> home;
    if (default_pending) {
      if (auto parent = grandparent(settings.output_path))
        home = common::open_archive_directory(*parent);
    }
    if (!home || !*home)
      return common::io_failure(common::IoError(
          root.error().kind(), std::string(kDestinationUnavailablePrefix) + root.error().message() +
                                   std::string(kDestinationUnavailableSuffix)));
    measured = std::move(**home);
  }

  const std::uint32_t reserve = settings.capacity_policy.reserve_free_mib;
  auto capacity = read_volume_capacity(measured.get());
  if (!capacity) {
    if (reserve > 0) return common::io_failure(common::other_io_error(kCapacityUnverified));
    return {};
  }
  return check_destination_capacity(*capacity, reserve);
}

common::IoResult<SessionLeaseRequest> prepare_session_lease(const RecorderSettings& settings,
                                                            std::string_view owner,
                                                            std::string_view session_id) {
  // Both texts go into a file name and a line: anything but the fixed form could break either.
  if (!common::is_lower_hex_32(owner) || !common::is_lower_hex_32(session_id))
    return common::io_failure(common::invalid_input_error(kInvalidLeaseIdentity));
  auto root = open_recording_root(settings, false);
  if (!root) return common::io_failure(std::move(root.error()));
  if (auto owned = check_service_owned_directory(root->get()); !owned)
    return common::io_failure(std::move(owned.error()));
  SessionLeaseRequest request;
  request.line =
      std::string(kLeaseLinePrefix) + std::string(owner) + ":" + std::string(session_id) + "\n";
  request.session_id = std::string(session_id);
  auto credit = recording_quota::reserve_growth_credit("", request.line.size());
  if (!credit) return common::io_failure(std::move(credit.error()));
  request.credit = std::move(*credit);
  request.root = std::move(*root);
  return request;
}

common::IoResult<SessionLease> acquire_session_lease(SessionLeaseRequest request) {
  const std::string name = std::string(kLeaseFilePrefix) + request.session_id;
  auto file = common::create_archive_file_at(request.root.get(), name);
  if (!file) {
    if (file.error().kind() != common::IoErrorKind::AlreadyExists)
      return common::io_failure(std::move(file.error()));
    return common::io_failure(
        existing_lease_error(request.root.get(), name, std::move(file.error())));
  }
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return common::io_failure(common::invalid_input_error(kLeaseHeld));
    return common::io_failure(common::IoError::last_os_error());
  }
  if (auto written = write_all(file->get(), request.line); !written)
    return common::io_failure(std::move(written.error()));
  if (request.credit) {
    if (auto settled = request.credit->settle(request.line.size()); !settled)
      return common::io_failure(std::move(settled.error()));
  }
  if (auto synced = sync_file(file->get()); !synced)
    return common::io_failure(std::move(synced.error()));
  if (auto synced = sync_directory_done(request.root.get()); !synced)
    return common::io_failure(std::move(synced.error()));
  if (request.credit) request.credit->release();
  return SessionLease{std::move(request.root), std::move(*file)};
}

common::IoResult<void> write_intent_file(int lease_dir_fd, std::string_view segment_id,
                                         std::string_view intent_bytes) {
  if (intent_bytes.size() > kIntentFileMaxBytes)
    return common::io_failure(common::invalid_input_error(kIntentTooLarge));
  auto file = common::create_archive_file_at(lease_dir_fd, std::string(segment_id) + ".intent");
  if (!file) return common::io_failure(std::move(file.error()));
  if (auto written = write_all(file->get(), intent_bytes); !written) return written;
  if (auto synced = sync_file(file->get()); !synced) return synced;
  if (auto closed = common::close_fd_checked(std::move(*file)); !closed) return closed;
  return sync_directory_done(lease_dir_fd);
}

common::IoResult<void> check_session_archive(const SessionLease& lease, int root_fd) {
  auto lease_volume = read_archive_mount_identity(lease.directory.get());
  if (!lease_volume) return common::io_failure(std::move(lease_volume.error()));
  auto root_volume = read_archive_mount_identity(root_fd);
  if (!root_volume) return common::io_failure(std::move(root_volume.error()));
  if (!(*lease_volume == *root_volume))
    return common::io_failure(common::invalid_input_error(kSessionArchiveChanged));
  return check_service_owned_directory(root_fd);
}

std::uint64_t unix_now_ms() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

bool has_control_character(std::string_view a, std::string_view b) {
  const auto bad = [](std::string_view text) {
    return !common::is_utf8(text) || common::has_control_chars(text);
  };
  return bad(a) || bad(b);
}

common::IoError storage_full_error(const common::IoError&) {
  return common::IoError::of_kind(common::IoErrorKind::StorageFull);
}

common::IoError quota_storage_error(const RecorderSettings& settings, common::IoError error) {
  if (!settings.has_quota_limit()) return error;
  if (recording_quota::quota_stop_code(error)) return error;
  return storage_full_error(error);
}

}  // namespace logger
