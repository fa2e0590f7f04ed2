// The recording root and what lives in it besides segments: the root opened with its volume
// compared against the expected archive mount, the destination check an operator sees before
// recording is enabled, the per-session lease file held under an exclusive lock, and intent
// files. Every file in the root is created exclusively (0600, no link followed) relative to the
// root's descriptor; the lease is a pair of descriptors owned by the caller's slot.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/programme.hpp"
#include "common/unique_fd.hpp"
#include "logger/capacity.hpp"
#include "logger/continuity.hpp"
#include "logger/observer_clock.hpp"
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

// ---------------------------------------------------------------------------------------
// The synchronous PCM writer: one block of decoded PCM per call, written with blocking file
// calls on the writer's own thread. Every byte is funded by growth credit before a file grows;
// every refused frame is recorded as a loss with its reason word before the error returns.

}  // namespace logger

namespace archive {
class Inventory;
}
namespace rtc {
class RuntimeTopology;
}

namespace logger {

class SealedFinalizer;
struct SharedArchiveSession;

inline constexpr std::string_view kSharedPreflightRequired =
    "shared writer requires original nonblocking session preflight";
inline constexpr std::string_view kRadioSourceRefusesPcm = "original source cannot accept PCM";
inline constexpr std::string_view kInvalidPcmBlock = "invalid logger PCM block";
inline constexpr std::string_view kUnboundSoftwareProducer =
    "unbound or mismatched software PCM producer";
inline constexpr std::string_view kInvalidObserverTiming = "invalid observer timing metadata";
inline constexpr std::string_view kPreviousSealedOwned = "previous sealed segment still owned";
inline constexpr std::string_view kInvalidAppendBounds = "invalid archive append bounds";
inline constexpr std::string_view kInitialQuotaAppendMismatch = "initial quota append mismatch";
inline constexpr std::string_view kSealedFinalizationPending = "original sealed finalization pending";
inline constexpr std::string_view kInvalidProgrammeMapping = "invalid programme PCM mapping";
inline constexpr std::string_view kInvalidSoftwareProvenance = "invalid software codec provenance";
inline constexpr std::string_view kEmptyArchiveSegment = "empty archive segment";
inline constexpr std::string_view kBoundedContainerChanged =
    "quota header overwrite requires unchanged bounded container";
inline constexpr std::string_view kArchiveFileChanged = "archive file changed before verification";
inline constexpr std::string_view kQuotaPrefixFailed = "quota-refused prefix finalization failed: ";

// Loss reason words of the writer.
inline constexpr std::string_view kLossInvalidBlock = "invalid_pcm_block";
inline constexpr std::string_view kLossBackpressure = "sealed_finalization_backpressure";
inline constexpr std::string_view kLossUncommitted = "uncommitted_write_failure";
inline constexpr std::string_view kLossInventory = "inventory_registration_failure";

inline constexpr std::uint32_t kBlockDiscontinuity = 4;

// One block of PCM, borrowed for the call.
struct PcmBlock {
  std::string producer;
  std::span<const std::uint8_t> samples;
  std::uint64_t producer_generation = 0;
  std::uint64_t block_sequence = 0;
  std::uint64_t first_sample_position = 0;
  std::uint64_t observer_monotonic_ns = 0;
  std::uint64_t frames = 0;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t flags = 1;
  bool is_24bit = false;

  std::uint64_t bytes_per_sample() const { return is_24bit ? 3 : 2; }
};

// An error of an archive storage or inventory effect keeps its kind and message and says so.
common::IoError storage_effect_error(const common::IoError& error);
bool is_storage_effect_error(const common::IoError& error);

// The output key of a source output (the source id) or of a programme output.
std::string source_output_key(std::string_view source_id);
std::string programme_output_key(std::string_view source_id, std::string_view programme_id);

// The form rules of a block: source id 1 to 256 bytes, producer 1 to 128, rate, frames (1 to
// rate / 100), channels 1 to 64, flags 1 or 5, byte length and position overflow.
bool pcm_block_well_formed(std::string_view source_id, const PcmBlock& block);

// Timing of one step of the writer: saturating counts, the saturated flag never cleared.
struct TimingStats {
  std::uint64_t count = 0;
  std::uint64_t failures = 0;
  std::uint64_t total_ns = 0;
  std::uint64_t max_ns = 0;
  bool saturated = false;

  // A duration already in nanoseconds; conversion_overflowed when it had to be cut to 2^64 - 1.
  void update(std::uint64_t ns, bool failed, bool conversion_overflowed = false);
  // A duration in seconds and nanoseconds.
  void update_duration(std::uint64_t seconds, std::uint32_t nanoseconds, bool failed);
  bool operator==(const TimingStats&) const = default;
};

inline constexpr std::size_t kWriterStatsRecords = 36;
inline constexpr std::string_view kWriterStatsScope =
    "current_or_last_PCM_writer_instance; cold_operation_attempts; monotonic_nanoseconds; "
    "not_durability_evidence";
// Records of the statistics block by step.
enum WriterStatRecord : std::size_t {
  kStatOpen = 0,
  kStatAudioSync = 1,
  kStatVerify = 2,
  kStatReserveSealed = 3,
  kStatReserveRewritten = 4,
  kStatManifestSync = 5,
  kStatDirectorySync = 6,
  kStatConfirm = 7,
  kStatIntentRemoval = 8,
  kStatFinaliseFull = 27,
  kStatFinalisePartial = 28,
};

struct WriterStats {
  std::string scope;
  std::array<TimingStats, kWriterStatsRecords> records{};
};
WriterStats new_writer_stats();

// One refused frame range.
struct WriterLoss {
  std::string key;
  std::string producer;
  std::uint64_t producer_generation = 0;
  std::uint64_t block_sequence = 0;
  std::uint64_t first_sample_position = 0;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool is_24bit = false;
  std::string source_id;
  std::optional<common::ProgrammeIdentity> programme;
  std::uint64_t frames = 0;
  std::string reason;
};

// What a software producer's codec declares: kind 1 carries its own rate (44100 or 48000) and
// channel count (1 or 2); kind 2 is the fixed output of 48000 Hz stereo.
struct CodecProvenance {
  std::uint8_t kind = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t channels = 0;
};
// The declared rate and channels, or kInvalidSoftwareProvenance (invalid data).
common::IoResult<std::pair<std::uint32_t, std::uint64_t>> provenance_format(
    const CodecProvenance& provenance);

struct SoftwareBinding {
  std::string producer;
  std::uint64_t generation = 0;
  CodecProvenance provenance;
};

// Where an open segment stands on its producer's timeline.
struct SegmentContinuation {
  std::string producer;
  std::uint64_t producer_generation = 0;
  std::uint64_t next_sample_position = 0;
  std::optional<std::uint64_t> last_sequence;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool is_24bit = false;
};

struct OpenSegment {
  std::string segment_id;
  std::string key;
  std::string source_id;
  std::optional<common::ProgrammeIdentity> programme;
  std::uint64_t planned_frames = 0;
  std::uint64_t frames_written = 0;
  std::uint64_t header_frames = 0;  // what the header written at open declares
  std::uint64_t initial_funded_append = 0;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool is_24bit = false;
  std::uint64_t pcm_epoch = 1;
  std::uint64_t first_sample_position = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t first_sequence_frame_offset = 0;
  std::uint64_t first_block_monotonic_ns = 0;
  std::uint64_t host_observed_unix_ms = 0;
  std::vector<store::Gap> gaps_before;
  common::UniqueFd audio;
  common::UniqueFd directory;
  common::Sha256 digest;
  std::optional<recording_quota::GrowthCredit> growth;
  std::optional<recording_quota::GrowthCredit> manifest_credit;
  SegmentContinuation continuation;
  std::optional<ObserverClock> observation;
  std::uint64_t later_observations = 0;

  std::uint64_t bytes_per_sample() const { return is_24bit ? 3 : 2; }
};

// What a finished segment commit reports.
struct WriterEffect {
  std::string key;
  std::string segment_id;
  std::string source_id;
  std::string engine_run;
  std::uint64_t pcm_epoch = 0;
  std::optional<std::string> archive_owner;
  std::string sha256;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  bool retention_present = false;
  // 1 confirmed in the inventory, 0 the confirmation failed, 2 no inventory.
  std::uint8_t acknowledgement = 2;
};

// A thread's quota context: the source whose writes it funds. Installed for a scope.
struct QuotaContextBinding {
  std::string source_id;
};
class InstalledQuotaContext {
 public:
  explicit InstalledQuotaContext(std::optional<QuotaContextBinding> context);
  ~InstalledQuotaContext();
  InstalledQuotaContext(const InstalledQuotaContext&) = delete;
  InstalledQuotaContext& operator=(const InstalledQuotaContext&) = delete;

 private:
  std::optional<QuotaContextBinding> previous_;
};
// While set on a thread, a write without a quota context is refused with code 2.
void set_quota_suspended(bool suspended);

struct LoggerWriter {
  RecorderSettings root_settings;
  std::optional<std::string> archive_owner;
  std::optional<std::string> inventory_location;
  std::shared_ptr<archive::Inventory> inventory;
  std::optional<std::string> label;
  std::string writer_session;  // 32 lower-case hexadecimal digits
  std::shared_ptr<std::atomic<std::uint64_t>> segment_counter =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::map<std::string, OpenSegment, std::less<>> open_segments;
  std::map<std::string, ContinuitySummary, std::less<>> continuity;
  std::shared_ptr<SealedFinalizer> finalizer;
  std::map<std::string, std::string, std::less<>> radio_bindings;
  std::map<std::string, SoftwareBinding, std::less<>> software_bindings;
  std::set<std::string, std::less<>> retired_software;
  // Shard fields.
  std::shared_ptr<SharedArchiveSession> shared_session;
  std::uint8_t session_phase = 2;
  std::shared_ptr<SharedArchiveSession> leader_session;
  std::optional<std::pair<common::UniqueFd, common::UniqueFd>> preflight;
  std::shared_ptr<std::atomic<std::uint64_t>> shard_count;
  std::shared_ptr<const rtc::RuntimeTopology> topology;
  std::uint64_t shard_index = 0;
  std::map<std::string, std::shared_ptr<const void>, std::less<>> tracks;
  WriterStats stats = new_writer_stats();
  bool stats_changed = false;
  std::uint64_t dropped_frames = 0;
  std::vector<WriterLoss> losses;

  std::uint64_t planned_frames_for(std::uint32_t sample_rate) const;
};

using WriterEffects = std::vector<WriterEffect>;

// Writes one block for the key; see the header comment of this section. The effects are those
// of segments finalised during the call.
common::IoResult<WriterEffects> write_block(LoggerWriter& writer, std::string_view key,
                                            std::string_view source_id, const PcmBlock& block,
                                            const std::optional<common::ProgrammeIdentity>& programme,
                                            const std::optional<ObserverClock>& observer_clock,
                                            std::uint64_t open_value = 0);
// The software-source entries: they clear the loss records of the previous call first.
common::IoResult<WriterEffects> write_source_block(
    LoggerWriter& writer, std::string_view source_id, const PcmBlock& block,
    const std::optional<ObserverClock>& observer_clock);
common::IoResult<WriterEffects> write_programme_block(
    LoggerWriter& writer, std::string_view source_id, const PcmBlock& block,
    const common::ProgrammeIdentity& programme, const std::optional<ObserverClock>& observer_clock);
// Finalises the key's open segment now; none when there is nothing to finalise.
common::IoResult<std::optional<WriterEffects>> settle_sealed_finalization(LoggerWriter& writer,
                                                                          std::string_view key);

// Seals the segment's audio file, publishes its manifest and registers the pair; consumes the
// segment (its handles are closed on every path).
common::IoResult<WriterEffect> commit_segment(OpenSegment segment,
                                              const std::optional<std::string>& archive_owner,
                                              archive::Inventory* inventory, WriterStats& stats);

}  // namespace logger
