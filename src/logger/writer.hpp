// The recording root and what lives in it besides segments: the root opened with its volume
// compared against the expected archive mount, the destination check an operator sees before
// recording is enabled, the per-session lease file held under an exclusive lock, and intent
// files. Every file in the root is created exclusively (0600, no link followed) relative to the
// root's descriptor; the lease is a pair of descriptors owned by the caller's slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "logger/capacity.hpp"
#include "logger/settings.hpp"
#include "recording_quota/ledger.hpp"

namespace logger {

inline constexpr std::string_view kMountMissingOrChanged =
    "expected archive mount missing or changed";
inline constexpr std::string_view kMountPointNotUtf8 = "mount point is not UTF-8";
inline constexpr std::string_view kMissingServiceHome = "missing service home";
inline constexpr std::string_view kVolumeChangedWhileOpening =
    "archive volume changed while opening";
inline constexpr std::string_view kMountChangedWhileOpening = "archive mount changed while opening";
inline constexpr std::string_view kNotServiceOwned =
    "archive cleanup requires a service-owned directory without group/other write access";
inline constexpr std::string_view kDestinationUnavailablePrefix =
    "Recording destination is unavailable: ";
inline constexpr std::string_view kDestinationUnavailableSuffix =
    ". Choose an existing service-owned directory, or use the default recordings directory.";
inline constexpr std::string_view kCapacityUnverified =
    "Could not verify available free space before enabling recording.";
inline constexpr std::string_view kDestinationReadOnly = "The recording destination is read-only.";
inline constexpr std::string_view kDestinationNoSpace =
    "The recording destination has no available space for new files.";
inline constexpr std::string_view kLeaseHeld = "cannot acquire logger session lease";
inline constexpr std::string_view kIntentTooLarge = "intent exceeds inclusive envelope";
inline constexpr std::string_view kSessionArchiveChanged = "logger session archive changed";
inline constexpr std::string_view kInvalidLeaseIdentity = "invalid logger session lease identity";

// An intent file holds at most this many bytes, its line feed included.
inline constexpr std::size_t kIntentFileMaxBytes = 8192;
inline constexpr std::string_view kLeaseFilePrefix = ".tolvane-session-";

// The volume of an open directory as the archive compares it.
struct ArchiveMountIdentity {
  std::string mount_on;
  std::string fs_type;
  std::uint64_t fsid = 0;

  bool operator==(const ArchiveMountIdentity&) const = default;
};

// The default archive directory: the service home and "/Tolvane/recordings"; "" without a
// usable home.
std::string default_recording_path();

// The volume identity of an open directory; "mount point is not UTF-8" (invalid input) when
// the mount-on path is not text, else the shared identity errors.
common::IoResult<ArchiveMountIdentity> read_archive_mount_identity(int dir_fd);

// The volume mounted at the path: its mount-on path must be the path itself and, when a type
// is expected, its type that name; else kMountMissingOrChanged.
common::IoResult<ArchiveMountIdentity> probe_expected_mount(
    std::string_view mount_point, std::optional<std::string_view> fs_type);

// None without a storage mount point in the settings, else the probe of it.
common::IoResult<std::optional<ArchiveMountIdentity>> expected_archive_mount(
    const RecorderSettings& settings);

// Opens output_path as the recording root (no link, no ".." on the way). With may_create, for
// the default path of enabled settings without a storage mount, "Tolvane" and "recordings" are
// made 0700 first. With an expected mount, the opened directory must sit on it and the mount
// must not change while opening.
common::IoResult<common::UniqueFd> open_recording_root(const RecorderSettings& settings,
                                                       bool may_create_default);

// A directory owned by the effective user that neither group nor others may write; else
// kNotServiceOwned (invalid input).
common::IoResult<void> check_service_owned_directory(int dir_fd);

// The capacity part of the destination check: read-only, no space or file nodes left, and the
// reserve (MiB) that must stay strictly below the available bytes.
common::IoResult<void> check_destination_capacity(const VolumeCapacity& capacity,
                                                  std::uint32_t reserve_free_mib);

// The check that must pass before recording is enabled or its settings applied; the error
// carries the operator's message.
common::IoResult<void> check_recording_destination(const RecorderSettings& settings);

// The held lease of a writer session: the recording root and the locked lease file.
struct SessionLease {
  common::UniqueFd directory;
  common::UniqueFd file;
};
// Lives across the segments of one session; filled by the first opening that takes the lease.
using SessionLeaseSlot = std::optional<SessionLease>;

// A lease prepared and not yet taken.
struct SessionLeaseRequest {
  std::string line;  // "tolvane-session-v1:<owner>:<session>\n"
  std::string session_id;
  std::optional<recording_quota::GrowthCredit> credit;
  common::UniqueFd root;
};

// Opens the root without creating it, checks that it is service-owned, builds the line and
// reserves its bytes. Owner and session are 32 lower-case hex digits (kInvalidLeaseIdentity).
common::IoResult<SessionLeaseRequest> prepare_session_lease(const RecorderSettings& settings,
                                                            std::string_view owner,
                                                            std::string_view session_id);

// Creates ".tolvane-session-<id>" exclusively, locks it without waiting (held elsewhere:
// kLeaseHeld, invalid input), writes and syncs the line, syncs the root. Consumes the request;
// on failure both descriptors are closed and the credit released.
common::IoResult<SessionLease> acquire_session_lease(SessionLeaseRequest request);

// "<segment id>.intent" in the lease directory: at most kIntentFileMaxBytes (kIntentTooLarge),
// created exclusively, written, synced, closed, then the directory synced.
common::IoResult<void> write_intent_file(int lease_dir_fd, std::string_view segment_id,
                                         std::string_view intent_bytes);

// The lease directory and the root on one volume (kSessionArchiveChanged, invalid input), and
// the root still service-owned.
common::IoResult<void> check_session_archive(const SessionLease& lease, int root_fd);

// The wall clock in Unix milliseconds; 0 before 1970.
std::uint64_t unix_now_ms();

// True when either text holds a code point 0 to 31 or 127 to 159 (or is not UTF-8).
bool has_control_character(std::string_view a, std::string_view b);

// A plain storage-full error in place of the given one.
common::IoError storage_full_error(const common::IoError& error);
// The error unchanged without any quota limit, or when it is a coded quota stop; else plain
// storage-full.
common::IoError quota_storage_error(const RecorderSettings& settings, common::IoError error);

}  // namespace logger
