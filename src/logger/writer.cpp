// The recording root, destination checks, session lease and intent files. The root is opened
// by descriptor and everything after goes relative to it, so a path swapped under the writer
// cannot redirect a file; volume identities are compared before and after so a mount that
// appears or vanishes mid-open is noticed.
#include "logger/writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "archive/inventory.hpp"
#include "common/archive_path.hpp"
#include "common/display_label.hpp"
#include "common/ids.hpp"
#include "common/private_file.hpp"
#include "common/utf8.hpp"
#include "logger/durable.hpp"
#include "logger/intent.hpp"
#include "logger/manifest.hpp"
#include "logger/wav.hpp"
#include "logger/writer_finalizer.hpp"
#include "logger/writer_radio_owner.hpp"
#include "platform/mounts.hpp"
#include "programme/identity.hpp"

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

// ---------------------------------------------------------------------------------------
// The synchronous PCM writer

namespace logger {

namespace {

thread_local std::optional<QuotaContextBinding> t_quota_context;
thread_local bool t_quota_suspended = false;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMalformedLossCap = 960;
constexpr std::size_t kVerifyReadBytes = 65536;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kMaxU64 : out;
}

std::uint64_t monotonic_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// An error of an archive storage or inventory effect: the kind and message stay, the detail
// says that the effect, not the PCM, failed.
class StorageEffectDetail final : public common::IoErrorDetail {
 public:
  explicit StorageEffectDetail(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string diagnostic() const override { return "StorageEffect { " + text_ + " }"; }

 private:
  std::string text_;
};

std::string_view quota_reason(std::uint8_t code) {
  return code >= 4 ? std::string_view("quota_account_retired")
                   : recording_quota::stop_code_word(code);
}

bool is_rate(std::uint32_t rate) { return rate == 44100 || rate == 48000 || rate == 96000; }

common::IoResult<void> pwrite_all(int fd, std::span<const std::uint8_t> bytes,
                                  std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::io_failure(common::IoError::last_os_error());
    }
    if (n == 0) return common::io_failure(common::IoError::of_kind(common::IoErrorKind::WriteZero));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

common::IoResult<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::io_failure(common::IoError::last_os_error());
  return st;
}

common::IoResult<common::UniqueFd> duplicate_fd(int fd) {
  common::UniqueFd out(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!out) return common::io_failure(common::IoError::last_os_error());
  return out;
}

void record_loss(LoggerWriter& writer, std::string_view key, std::string_view source_id,
                 const PcmBlock& block, const std::optional<common::ProgrammeIdentity>& programme,
                 std::uint64_t first_position, std::uint64_t frames, std::string_view reason) {
  WriterLoss loss;
  loss.key = std::string(key);
  loss.producer = block.producer;
  loss.producer_generation = block.producer_generation;
  loss.block_sequence = block.block_sequence;
  loss.first_sample_position = first_position;
  loss.channels = block.channels;
  loss.sample_rate = block.sample_rate;
  loss.is_24bit = block.is_24bit;
  loss.source_id = std::string(source_id);
  loss.programme = programme;
  loss.frames = frames;
  loss.reason = std::string(reason);
  writer.losses.push_back(std::move(loss));
  writer.dropped_frames = sat_add(writer.dropped_frames, frames);
}

std::string_view failure_reason(const common::IoError& error) {
  return is_storage_effect_error(error) ? kLossInventory : kLossUncommitted;
}

bool selected(const LoggerWriter& writer, std::string_view source_id,
              const std::optional<common::ProgrammeIdentity>& programme) {
  const RecorderSettings& s = writer.root_settings;
  if (!s.enabled) return false;
  if (programme) {
    for (const auto& p : s.programme_selections)
      if (p.source_id == source_id && p.programme_id == programme->programme_id) return true;
    return false;
  }
  for (const auto& id : s.source_ids)
    if (id == source_id) return true;
  return false;
}

bool continues(const OpenSegment& s, const PcmBlock& b,
               const std::optional<common::ProgrammeIdentity>& programme,
               const std::optional<ObserverClock>& clock) {
  if (s.programme.has_value() != programme.has_value()) return false;
  if (s.programme && !(*s.programme == *programme)) return false;
  const SegmentContinuation& c = s.continuation;
  if (c.producer != b.producer || c.producer_generation != b.producer_generation) return false;
  if (c.next_sample_position != b.first_sample_position) return false;
  if (!c.last_sequence || *c.last_sequence == kMaxU64 || *c.last_sequence + 1 != b.block_sequence)
    return false;
  if (c.channels != b.channels || c.sample_rate != b.sample_rate || c.is_24bit != b.is_24bit)
    return false;
  if ((b.flags & kBlockDiscontinuity) != 0) return false;
  if (s.observation.has_value() != clock.has_value()) return false;
  if (s.observation) {
    const ObserverClock& o = *s.observation;
    if (o.clock_session != clock->clock_session || o.clock_epoch != clock->clock_epoch ||
        o.boot_id != clock->boot_id || o.monotonic_namespace != clock->monotonic_namespace)
      return false;
  }
  return true;
}

ContinuitySummary summary_of(const SegmentContinuation& c, std::string_view source_id) {
  return ContinuitySummary{std::string(source_id), c.producer,
                           c.sample_rate,          c.next_sample_position,
                           c.last_sequence.value_or(0), c.channels,
                           c.is_24bit};
}

// The producer binding check of a block; true when it may be written.
bool producer_admits(const LoggerWriter& writer, std::string_view source_id, const PcmBlock& b,
                     bool programme) {
  const auto it = writer.software_bindings.find(source_id);
  if (it == writer.software_bindings.end()) return !b.producer.starts_with("software:");
  if (writer.retired_software.contains(source_id)) return false;
  const SoftwareBinding& binding = it->second;
  if (binding.producer != b.producer || binding.generation != b.producer_generation) return false;
  if (b.is_24bit || programme) return false;
  auto format = provenance_format(binding.provenance);
  if (!format) return false;
  return format->first == b.sample_rate && format->second == b.channels;
}

// The quota-funded opening of a segment: credit for the header, intent and the first append,
// the intent durable before the audio file exists, then the header for the planned frames.
common::IoResult<OpenSegment> open_pcm_segment(LoggerWriter& writer, std::string segment_id,
                                               std::string_view key, std::string_view source_id,
                                               const PcmBlock& block,
                                               const std::optional<common::ProgrammeIdentity>& programme,
                                               const std::optional<ObserverClock>& clock,
                                               std::vector<store::Gap> gaps,
                                               std::uint64_t frames_done) {
  OpenSegment s;
  s.planned_frames = writer.planned_frames_for(block.sample_rate);
  const std::uint64_t stride = block.channels * block.bytes_per_sample();
  const std::uint64_t first_frames = std::min(s.planned_frames, block.frames - frames_done);
  s.initial_funded_append = first_frames * stride;
  auto growth = recording_quota::reserve_growth_credit(
      source_id, kWavHeaderBytes + kIntentFileMaxBytes + s.initial_funded_append + 1);
  if (!growth) return common::io_failure(std::move(growth.error()));
  auto manifest = recording_quota::reserve_growth_credit(source_id, kManifestTextMaxBytes + 1);
  if (!manifest) return common::io_failure(std::move(manifest.error()));
  if (*growth) s.growth.emplace(std::move(**growth));
  if (*manifest) s.manifest_credit.emplace(std::move(**manifest));

  s.segment_id = std::move(segment_id);
  s.key = std::string(key);
  s.source_id = std::string(source_id);
  s.programme = programme;
  s.header_frames = s.planned_frames;
  s.channels = block.channels;
  s.sample_rate = block.sample_rate;
  s.is_24bit = block.is_24bit;
  s.first_sample_position = block.first_sample_position + frames_done;
  s.first_sequence = block.block_sequence;
  s.first_sequence_frame_offset = frames_done;
  s.first_block_monotonic_ns = monotonic_now_ns();
  s.host_observed_unix_ms = unix_now_ms();
  s.gaps_before = std::move(gaps);
  s.continuation = SegmentContinuation{block.producer, block.producer_generation,
                                       s.first_sample_position, std::nullopt,
                                       block.channels, block.sample_rate, block.is_24bit};
  (void)clock;

  auto root = open_recording_root(writer.root_settings, false);
  if (!root) return common::io_failure(std::move(root.error()));
  s.directory = std::move(*root);

  SegmentIntent intent;
  intent.version = 1;
  intent.owner = writer.archive_owner.value_or(writer.writer_session);
  intent.segment_id = s.segment_id;
  intent.source_id = s.source_id;
  intent.programme = programme;
  intent.engine_run = block.producer;
  intent.pcm_epoch = s.pcm_epoch;
  intent.format = block.is_24bit ? store::PcmSampleFormat::L24 : store::PcmSampleFormat::L16;
  intent.channels = block.channels;
  intent.sample_rate = block.sample_rate;
  intent.first_sample_position = s.first_sample_position;
  intent.planned_frames = s.planned_frames;
  intent.host_observed_unix_ms = s.host_observed_unix_ms;
  auto intent_bytes = segment_intent_bytes(intent, s.segment_id, intent.owner);
  if (!intent_bytes) return common::io_failure(std::move(intent_bytes.error()));
  if (auto w = write_intent_file(s.directory.get(), s.segment_id, *intent_bytes); !w)
    return common::io_failure(std::move(w.error()));
  if (s.growth) {
    if (auto settled = s.growth->settle(intent_bytes->size()); !settled)
      return common::io_failure(std::move(settled.error()));
  }

  auto audio = common::create_archive_file_at(s.directory.get(), s.segment_id + ".wav");
  if (!audio) return common::io_failure(std::move(audio.error()));
  s.audio = std::move(*audio);
  auto header = build_wav_header(static_cast<std::uint32_t>(s.bytes_per_sample()),
                                 static_cast<std::uint32_t>(s.channels), s.planned_frames,
                                 s.sample_rate);
  if (!header) return common::io_failure(common::invalid_input_error(header.error()));
  if (auto w = pwrite_all(s.audio.get(), std::span<const std::uint8_t>(header->data(), header->size()), 0);
      !w)
    return common::io_failure(std::move(w.error()));
  if (s.growth) {
    if (auto settled = s.growth->settle(header->size()); !settled)
      return common::io_failure(std::move(settled.error()));
  }
  s.digest.update(std::span<const std::uint8_t>(header->data(), header->size()));
  return s;
}

// Steps 2 to 4 of one append: bounds, funding, the write and what follows a settled write.
common::IoResult<void> append_to_segment(OpenSegment& s, const PcmBlock& block,
                                         std::uint64_t frames_done, std::uint64_t n,
                                         const std::optional<ObserverClock>& clock) {
  if (n == 0 || s.frames_written + n > s.planned_frames || frames_done + n > block.frames)
    return common::io_failure(common::invalid_input_error(kInvalidAppendBounds));
  const std::uint64_t stride = block.channels * block.bytes_per_sample();
  const auto bytes = block.samples.subspan(frames_done * stride, n * stride);
  const std::uint64_t offset = kWavHeaderBytes + s.frames_written * stride;
  if (s.initial_funded_append != 0) {
    if (s.initial_funded_append != bytes.size())
      return common::io_failure(common::invalid_input_error(kInitialQuotaAppendMismatch));
    if (auto w = pwrite_all(s.audio.get(), bytes, offset); !w) return w;
    if (s.growth) {
      if (auto settled = s.growth->settle(bytes.size()); !settled) return settled;
    }
    s.initial_funded_append = 0;
  } else {
    auto credit = recording_quota::reserve_growth_credit(s.source_id, bytes.size());
    if (!credit) return common::io_failure(std::move(credit.error()));
    if (*credit && (*credit)->ledger() != recording_quota::current_quota_ledger())
      return common::io_failure(recording_quota::quota_stop_error(4));
    if (auto w = pwrite_all(s.audio.get(), bytes, offset); !w) return w;
    if (*credit) {
      if (auto settled = (*credit)->settle(bytes.size()); !settled) return settled;
      (*credit)->release();
    }
  }
  s.digest.update(bytes);
  const std::uint64_t before = s.frames_written;
  s.frames_written += n;
  if (clock && (before == 0 || s.observation)) {
    if (before == 0) {
      s.observation = clock;
    } else {
      s.observation = clock;
      ++s.later_observations;
    }
  }
  s.continuation = SegmentContinuation{block.producer,     block.producer_generation,
                                       block.first_sample_position + frames_done + n,
                                       block.block_sequence, block.channels,
                                       block.sample_rate,   block.is_24bit};
  return {};
}

// Hands a full segment to sealed finalisation, or commits it here without a finalizer.
common::IoResult<WriterEffects> seal_full_segment(LoggerWriter& writer, std::string_view key) {
  if (writer.finalizer && writer.finalizer->accepting()) {
    auto it = writer.open_segments.find(key);
    if (it == writer.open_segments.end()) return WriterEffects{};
    writer.continuity[std::string(key)] =
        summary_of(it->second.continuation, it->second.source_id);
    SealedJob job{std::move(it->second), writer.archive_owner};
    writer.open_segments.erase(it);
    auto ticket = submit_sealed(*writer.finalizer, std::string(key), std::move(job));
    if (ticket) return WriterEffects{};
    // Refused: the segment comes back and is committed on this thread instead.
    writer.open_segments.emplace(std::string(key), std::move(ticket.error().job.segment));
  }
  auto settled = settle_sealed_finalization(writer, key);
  if (!settled) return common::io_failure(std::move(settled.error()));
  return settled->value_or(WriterEffects{});
}

}  // namespace

bool is_storage_effect_error(const common::IoError& error) {
  return dynamic_cast<const StorageEffectDetail*>(error.detail()) != nullptr;
}

common::IoError storage_effect_error(const common::IoError& error) {
  return common::IoError(error.kind(), std::make_shared<StorageEffectDetail>(error.message()));
}

InstalledQuotaContext::InstalledQuotaContext(std::optional<QuotaContextBinding> context)
    : previous_(std::move(t_quota_context)) {
  t_quota_context = std::move(context);
}
InstalledQuotaContext::~InstalledQuotaContext() { t_quota_context = std::move(previous_); }

void set_quota_suspended(bool suspended) { t_quota_suspended = suspended; }

std::string source_output_key(std::string_view source_id) { return std::string(source_id); }

std::string programme_output_key(std::string_view source_id, std::string_view programme_id) {
  std::string key = "programme";
  key.push_back('\0');
  key.append(source_id);
  key.push_back('\0');
  key.append(programme_id);
  return key;
}

bool pcm_block_well_formed(std::string_view source_id, const PcmBlock& b) {
  if (source_id.empty() || source_id.size() > 256) return false;
  if (b.producer.empty() || b.producer.size() > 128) return false;
  if (!is_rate(b.sample_rate)) return false;
  if (b.frames == 0 || b.frames > b.sample_rate / 100) return false;
  if (b.channels == 0 || b.channels > 64) return false;
  if (b.flags != 1 && b.flags != 5) return false;
  if (b.samples.size() != b.frames * b.channels * b.bytes_per_sample()) return false;
  std::uint64_t end = 0;
  return !__builtin_add_overflow(b.first_sample_position, b.frames, &end);
}

void TimingStats::update(std::uint64_t ns, bool failed, bool conversion_overflowed) {
  if (conversion_overflowed || count == kMaxU64 || (failed && failures == kMaxU64))
    saturated = true;
  count = sat_add(count, 1);
  if (failed) failures = sat_add(failures, 1);
  std::uint64_t total = 0;
  if (__builtin_add_overflow(total_ns, ns, &total)) {
    saturated = true;
    total = kMaxU64;
  }
  total_ns = total;
  max_ns = std::max(max_ns, ns);
}

void TimingStats::update_duration(std::uint64_t seconds, std::uint32_t nanoseconds, bool failed) {
  std::uint64_t ns = 0;
  bool overflow = __builtin_mul_overflow(seconds, 1'000'000'000ULL, &ns) ||
                  __builtin_add_overflow(ns, nanoseconds, &ns);
  update(overflow ? kMaxU64 : ns, failed, overflow);
}

WriterStats new_writer_stats() { return WriterStats{std::string(kWriterStatsScope), {}}; }

common::IoResult<std::pair<std::uint32_t, std::uint64_t>> provenance_format(
    const CodecProvenance& p) {
  if (p.kind == 2) return std::pair<std::uint32_t, std::uint64_t>{48000, 2};
  if (p.kind == 1 && (p.sample_rate == 44100 || p.sample_rate == 48000) &&
      (p.channels == 1 || p.channels == 2))
    return std::pair<std::uint32_t, std::uint64_t>{p.sample_rate, p.channels};
  return common::io_failure(common::invalid_data_error(kInvalidSoftwareProvenance));
}

std::uint64_t LoggerWriter::planned_frames_for(std::uint32_t sample_rate) const {
  const std::uint64_t seconds =
      std::clamp<std::uint64_t>(root_settings.segment_seconds, 1, kSegmentMaxSeconds);
  return seconds * sample_rate;
}

common::IoResult<WriterEffects> write_block(LoggerWriter& writer, std::string_view key,
                                            std::string_view source_id, const PcmBlock& block,
                                            const std::optional<common::ProgrammeIdentity>& programme,
                                            const std::optional<ObserverClock>& clock,
                                            std::uint64_t open_value) {
  (void)open_value;
  if (writer.shared_session && writer.session_phase == 2 && !writer.preflight)
    return common::io_failure(common::invalid_input_error(kSharedPreflightRequired));
  if (writer.radio_bindings.contains(source_id))
    return common::io_failure(common::invalid_input_error(kRadioSourceRefusesPcm));
  if (!selected(writer, source_id, programme)) return WriterEffects{};

  const auto loss = [&](std::uint64_t first, std::uint64_t frames, std::string_view reason) {
    record_loss(writer, key, source_id, block, programme, first, frames, reason);
  };
  const auto quota_refusal = [&](std::uint8_t code) {
    loss(block.first_sample_position, block.frames, quota_reason(code));
    return common::io_failure(recording_quota::quota_stop_error(code));
  };
  if (t_quota_context) {
    if (t_quota_context->source_id != source_id) return quota_refusal(2);
  } else if (t_quota_suspended) {
    return quota_refusal(2);
  } else if (auto ledger = recording_quota::current_quota_ledger()) {
    const std::uint8_t state = ledger->source_stop_state(source_id);
    if (state != recording_quota::kNotStopped) return quota_refusal(state);
  }

  const bool producer_ok = producer_admits(writer, source_id, block, programme.has_value());
  if (!pcm_block_well_formed(source_id, block)) {
    loss(block.first_sample_position, std::min(block.frames, kMalformedLossCap), kLossInvalidBlock);
    return common::io_failure(common::invalid_input_error(kInvalidPcmBlock));
  }
  if (!producer_ok) {
    loss(block.first_sample_position, std::min(block.frames, kMalformedLossCap), kLossInvalidBlock);
    return common::io_failure(common::invalid_input_error(kUnboundSoftwareProducer));
  }
  if (clock && (!validate_observer_clock(*clock) ||
                clock->observer_monotonic_ns != block.observer_monotonic_ns)) {
    loss(block.first_sample_position, block.frames, kLossInvalidBlock);
    return common::io_failure(common::invalid_input_error(kInvalidObserverTiming));
  }
  auto open = writer.open_segments.find(key);
  if (writer.finalizer && writer.finalizer->pending(key) && open != writer.open_segments.end() &&
      sat_add(open->second.frames_written, block.frames) >= open->second.planned_frames) {
    loss(block.first_sample_position, block.frames, kLossBackpressure);
    return common::io_failure(common::would_block_error(kPreviousSealedOwned));
  }

  WriterEffects effects;
  effects.reserve(2);
  if (open != writer.open_segments.end() && !continues(open->second, block, programme, clock)) {
    auto rolled = settle_sealed_finalization(writer, key);
    if (!rolled) {
      loss(block.first_sample_position, block.frames, failure_reason(rolled.error()));
      return common::io_failure(std::move(rolled.error()));
    }
    if (*rolled) std::move((*rolled)->begin(), (*rolled)->end(), std::back_inserter(effects));
  }

  const std::uint64_t stride = block.channels * block.bytes_per_sample();
  std::uint64_t done = 0;
  while (done < block.frames) {
    auto it = writer.open_segments.find(key);
    if (it == writer.open_segments.end()) {
      std::uint64_t current = writer.segment_counter->load(std::memory_order_relaxed);
      do {
        if (current == kMaxU64) {
          loss(block.first_sample_position + done, block.frames - done, kLossUncommitted);
          return common::io_failure(common::invalid_input_error(kArchiveIdentityExhausted));
        }
      } while (!writer.segment_counter->compare_exchange_weak(current, current + 1,
                                                              std::memory_order_acq_rel));
      std::string id = fmt::format("{}-{:016x}", writer.writer_session, current + 1);
      std::vector<store::Gap> gaps;
      if (done == 0) {
        std::optional<ContinuitySummary> previous;
        if (auto c = writer.continuity.find(key); c != writer.continuity.end())
          previous = c->second;
        gaps = classify_segment_gaps(
            previous, std::nullopt,
            ContinuityChunk{std::string(source_id), block.producer, block.sample_rate,
                            block.first_sample_position, block.block_sequence, block.channels,
                            block.is_24bit, block.flags});
      }
      const std::uint64_t started = monotonic_now_ns();
      auto opened = open_pcm_segment(writer, std::move(id), key, source_id, block, programme,
                                     clock, std::move(gaps), done);
      writer.stats.records[kStatOpen].update(monotonic_now_ns() - started, !opened);
      writer.stats_changed = true;
      if (!opened) {
        common::IoError error = std::move(opened.error());
        const auto code = recording_quota::quota_stop_code(error);
        if (code) {
          if (auto ledger = recording_quota::current_quota_ledger())
            ledger->record_source_stop(source_id, *code);
        }
        if (!writer.continuity.contains(key)) {
          writer.continuity.emplace(
              std::string(key),
              ContinuitySummary{std::string(source_id), block.producer, block.sample_rate,
                                block.first_sample_position + done, block.block_sequence,
                                block.channels, block.is_24bit});
        }
        loss(block.first_sample_position + done, block.frames - done,
             code ? quota_reason(*code) : failure_reason(error));
        return common::io_failure(std::move(error));
      }
      it = writer.open_segments.emplace(std::string(key), std::move(*opened)).first;
    }
    OpenSegment& s = it->second;
    const std::uint64_t n =
        std::min(s.planned_frames - s.frames_written, block.frames - done);
    if (auto appended = append_to_segment(s, block, done, n, clock); !appended) {
      common::IoError error = std::move(appended.error());
      if (const auto code = recording_quota::quota_stop_code(error)) {
        if (auto ledger = recording_quota::current_quota_ledger())
          ledger->record_source_stop(source_id, *code);
        auto prefix = settle_sealed_finalization(writer, key);
        loss(block.first_sample_position + done, block.frames - done, quota_reason(*code));
        if (!prefix)
          return common::io_failure(common::other_io_error(std::string(kQuotaPrefixFailed) +
                                                           prefix.error().message()));
        return common::io_failure(std::move(error));
      }
      OpenSegment dead = std::move(s);
      writer.open_segments.erase(it);
      if (!writer.continuity.contains(key))
        writer.continuity.emplace(std::string(key), summary_of(dead.continuation, source_id));
      loss(dead.first_sample_position, sat_add(dead.frames_written, block.frames - done),
           kLossUncommitted);
      return common::io_failure(std::move(error));
    }
    (void)stride;
    done += n;
    if (s.frames_written == s.planned_frames) {
      auto sealed = seal_full_segment(writer, key);
      if (!sealed) {
        if (done < block.frames)
          loss(block.first_sample_position + done, block.frames - done,
               failure_reason(sealed.error()));
        return common::io_failure(std::move(sealed.error()));
      }
      std::move(sealed->begin(), sealed->end(), std::back_inserter(effects));
    }
  }
  return effects;
}

common::IoResult<WriterEffects> write_source_block(LoggerWriter& writer,
                                                   std::string_view source_id,
                                                   const PcmBlock& block,
                                                   const std::optional<ObserverClock>& clock) {
  writer.losses.clear();
  return write_block(writer, source_output_key(source_id), source_id, block, std::nullopt, clock);
}

common::IoResult<WriterEffects> write_programme_block(LoggerWriter& writer,
                                                      std::string_view source_id,
                                                      const PcmBlock& block,
                                                      const common::ProgrammeIdentity& programme,
                                                      const std::optional<ObserverClock>& clock) {
  writer.losses.clear();
  const bool form = pcm_block_well_formed(source_id, block);
  const bool mapping = form && programme::validate_physical_programme(programme).has_value() &&
                       programme.source_channels == block.channels;
  bool channels_in_range = mapping;
  if (mapping) {
    for (const std::uint64_t c : programme.channels)
      if (c == 0 || c > block.channels) channels_in_range = false;
  }
  if (!channels_in_range || programme.channels.empty()) {
    record_loss(writer, source_id, source_id, block, programme, block.first_sample_position,
                std::min(block.frames, kMalformedLossCap), kLossInvalidBlock);
    return common::io_failure(common::invalid_input_error(kInvalidProgrammeMapping));
  }
  const std::uint64_t bps = block.bytes_per_sample();
  const std::uint64_t k = programme.channels.size();
  std::vector<std::uint8_t> derived(block.frames * k * bps);
  for (std::uint64_t i = 0; i < block.frames; ++i) {
    const std::uint8_t* frame = block.samples.data() + i * block.channels * bps;
    std::uint8_t* out = derived.data() + i * k * bps;
    for (std::uint64_t c = 0; c < k; ++c)
      std::memcpy(out + c * bps, frame + (programme.channels[c] - 1) * bps, bps);
  }
  PcmBlock derived_block = block;
  derived_block.channels = k;
  derived_block.samples = derived;
  auto result = write_block(writer, programme_output_key(source_id, programme.programme_id),
                            source_id, derived_block, programme, clock);
  ::explicit_bzero(derived.data(), derived.size());
  return result;
}

common::IoResult<std::optional<WriterEffects>> settle_sealed_finalization(LoggerWriter& writer,
                                                                          std::string_view key) {
  if (writer.finalizer && writer.finalizer->pending(key))
    return common::io_failure(common::would_block_error(kSealedFinalizationPending));
  auto it = writer.open_segments.find(key);
  if (it == writer.open_segments.end()) return std::optional<WriterEffects>{};
  OpenSegment segment = std::move(it->second);
  writer.open_segments.erase(it);
  writer.continuity[std::string(key)] = summary_of(segment.continuation, segment.source_id);
  const bool full = segment.frames_written == segment.planned_frames;
  const std::uint64_t started = monotonic_now_ns();
  auto committed = commit_segment(std::move(segment), writer.archive_owner,
                                  writer.inventory.get(), writer.stats);
  writer.stats.records[full ? kStatFinaliseFull : kStatFinalisePartial].update(
      monotonic_now_ns() - started, !committed);
  writer.stats_changed = true;
  if (!committed) return common::io_failure(std::move(committed.error()));
  committed->key = std::string(key);
  WriterEffects effects;
  effects.push_back(std::move(*committed));
  return std::optional<WriterEffects>(std::move(effects));
}

common::IoResult<WriterEffect> commit_segment(OpenSegment s,
                                              const std::optional<std::string>& archive_owner,
                                              archive::Inventory* inventory, WriterStats& stats) {
  // Whatever is still held goes back on every path: descriptors close and credits release
  // when the segment is dropped.
  if (s.frames_written == 0)
    return common::io_failure(common::invalid_input_error(kEmptyArchiveSegment));
  const std::uint64_t data = s.channels * s.frames_written * s.bytes_per_sample();
  const std::uint64_t length = kWavHeaderBytes + data + (data & 1);
  if (data & 1) {
    const std::uint8_t zero = 0;
    if (auto w = pwrite_all(s.audio.get(), std::span<const std::uint8_t>(&zero, 1),
                            kWavHeaderBytes + data);
        !w)
      return common::io_failure(std::move(w.error()));
    if (s.growth) {
      if (auto settled = s.growth->settle(1); !settled)
        return common::io_failure(std::move(settled.error()));
    }
    s.digest.update(std::span<const std::uint8_t>(&zero, 1));
  }
  const bool rewritten = s.frames_written != s.header_frames;
  if (rewritten) {
    auto st = stat_fd(s.audio.get());
    if (!st) return common::io_failure(std::move(st.error()));
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1 ||
        static_cast<std::uint64_t>(st->st_size) != length)
      return common::io_failure(common::invalid_input_error(kBoundedContainerChanged));
    auto header = build_wav_header(static_cast<std::uint32_t>(s.bytes_per_sample()),
                                   static_cast<std::uint32_t>(s.channels), s.frames_written,
                                   s.sample_rate);
    if (!header) return common::io_failure(common::invalid_input_error(header.error()));
    if (auto w = pwrite_all(s.audio.get(),
                            std::span<const std::uint8_t>(header->data(), header->size()), 0);
        !w)
      return common::io_failure(std::move(w.error()));
  }
  std::uint64_t started = monotonic_now_ns();
  auto identity = stat_fd(s.audio.get());
  common::IoResult<void> synced = identity ? sync_file(s.audio.get())
                                           : common::IoResult<void>(std::unexpected(identity.error()));
  if (synced) synced = common::close_fd_checked(std::move(s.audio));
  stats.records[kStatAudioSync].update(monotonic_now_ns() - started, !synced);
  if (!synced) return common::io_failure(std::move(synced.error()));

  std::array<std::uint8_t, 32> digest{};
  if (!rewritten) {
    digest = s.digest.finish();
  } else {
    started = monotonic_now_ns();
    auto verified = [&]() -> common::IoResult<std::array<std::uint8_t, 32>> {
      auto reader = common::open_archive_file_at(s.directory.get(), s.segment_id + ".wav");
      if (!reader) return common::io_failure(std::move(reader.error()));
      auto st = stat_fd(reader->get());
      if (!st) return common::io_failure(std::move(st.error()));
      if (st->st_dev != identity->st_dev || st->st_ino != identity->st_ino ||
          static_cast<std::uint64_t>(st->st_size) != length)
        return common::io_failure(common::invalid_input_error(kArchiveFileChanged));
      common::Sha256 hash;
      std::vector<std::uint8_t> buffer(kVerifyReadBytes);
      std::uint64_t offset = 0;
      while (offset < length) {
        const ssize_t n = ::pread(reader->get(), buffer.data(), buffer.size(),
                                  static_cast<off_t>(offset));
        if (n < 0) {
          if (errno == EINTR) continue;
          return common::io_failure(common::IoError::last_os_error());
        }
        if (n == 0) return common::io_failure(common::invalid_input_error(kArchiveFileChanged));
        hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
      }
      if (auto closed = common::close_fd_checked(std::move(*reader)); !closed)
        return common::io_failure(std::move(closed.error()));
      return hash.finish();
    }();
    stats.records[kStatVerify].update(monotonic_now_ns() - started, !verified);
    if (!verified) return common::io_failure(std::move(verified.error()));
    digest = *verified;
  }
  const std::string digest_hex = common::hex_encode_lower(digest);

  SegmentManifest m;
  set_local_pcm_manifest_terms(m, s.is_24bit);
  m.programme = s.programme;
  m.version = 1;
  m.segment_id = s.segment_id;
  m.audio_file = s.segment_id + ".wav";
  m.source_id = s.source_id;
  m.engine_run = s.continuation.producer;
  m.pcm_epoch = s.pcm_epoch;
  m.channels = s.channels;
  m.sample_rate = s.sample_rate;
  m.first_sample_position = s.first_sample_position;
  m.first_sequence = s.first_sequence;
  m.first_sequence_frame_offset = s.first_sequence_frame_offset;
  m.frames = s.frames_written;
  m.bytes = length;
  m.sha256 = digest_hex;
  m.first_block_monotonic_ns = s.first_block_monotonic_ns;
  m.host_observed_unix_ms = s.host_observed_unix_ms;
  m.gaps_before = s.gaps_before;
  if (archive_owner) {
    const struct stat& st = *identity;
    m.retention = store::Ownership{*archive_owner,
                                   std::max(unix_now_ms(), s.host_observed_unix_ms),
                                   static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino),
                                   static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                   static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                                   static_cast<std::int64_t>(st.st_ctim.tv_sec),
                                   static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
  }
  auto encoded = encode_manifest_file(m);
  if (!encoded) return common::io_failure(std::move(encoded.error()));
  if (auto read_back = read_segment_manifest(*encoded); !read_back)
    return common::io_failure(common::invalid_data_error(read_back.error()));

  if (inventory) {
    started = monotonic_now_ns();
    auto reserved = archive::reserve_inventory_pair(*inventory, *encoded);
    stats.records[rewritten ? kStatReserveRewritten : kStatReserveSealed].update(
        monotonic_now_ns() - started, !reserved);
    if (!reserved) return common::io_failure(storage_effect_error(reserved.error()));
  }

  auto directory = duplicate_fd(s.directory.get());
  if (!directory) return common::io_failure(std::move(directory.error()));
  const std::string manifest_name = s.segment_id + ".json";
  started = monotonic_now_ns();
  auto published = [&]() -> common::IoResult<void> {
    auto file = common::create_archive_file_at(directory->get(), manifest_name);
    if (!file) return common::io_failure(std::move(file.error()));
    const auto bytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size());
    if (auto w = pwrite_all(file->get(), bytes, 0); !w) return w;
    if (s.manifest_credit) {
      if (auto settled = s.manifest_credit->settle(bytes.size()); !settled) return settled;
    }
    if (auto f = sync_file(file->get()); !f) return f;
    return common::close_fd_checked(std::move(*file));
  }();
  stats.records[kStatManifestSync].update(monotonic_now_ns() - started, !published);
  if (published) {
    started = monotonic_now_ns();
    published = sync_directory_done(directory->get());
    stats.records[kStatDirectorySync].update(monotonic_now_ns() - started, !published);
  }
  if (!published) {
    (void)common::remove_archive_file_at(directory->get(), manifest_name);
    (void)sync_directory(directory->get());
    return common::io_failure(std::move(published.error()));
  }
  if (auto closed = common::close_fd_checked(std::move(s.directory)); !closed)
    return common::io_failure(std::move(closed.error()));

  std::uint8_t acknowledgement = 2;
  if (inventory) {
    started = monotonic_now_ns();
    auto confirmed = archive::confirm_inventory_pair(*inventory, *encoded);
    stats.records[kStatConfirm].update(monotonic_now_ns() - started, !confirmed);
    acknowledgement = confirmed ? 1 : 0;
  }
  if (archive_owner && acknowledgement != 0) {
    // No quota control context exists on this path: the intent that funded the opening is
    // removed instead; a failure there is only counted.
    started = monotonic_now_ns();
    auto removed = common::remove_archive_file_at(directory->get(), s.segment_id + ".intent");
    stats.records[kStatIntentRemoval].update(monotonic_now_ns() - started, !removed);
  }
  if (s.growth) s.growth->release();
  if (s.manifest_credit) s.manifest_credit->release();

  WriterEffect effect;
  effect.key = s.key;
  effect.segment_id = s.segment_id;
  effect.source_id = s.source_id;
  effect.engine_run = s.continuation.producer;
  effect.pcm_epoch = s.pcm_epoch;
  effect.archive_owner = archive_owner;
  effect.sha256 = digest_hex;
  effect.frames = s.frames_written;
  effect.bytes = length;
  effect.retention_present = archive_owner.has_value();
  effect.acknowledgement = acknowledgement;
  return effect;
}

}  // namespace logger
