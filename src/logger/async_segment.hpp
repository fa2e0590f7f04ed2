// The asynchronous segment writer: it turns a recorder's stream of PCM chunks into a chain of WAV
// segments and their manifests without a single file call of its own. Every create, write,
// sync, close and removal is a request through the writer's storage lane, issued in the order
// that keeps each later file durable only after the earlier ones: the intent and its directory
// before the audio exists, the audio before the manifest, the inventory row reserved before the
// manifest exists and confirmed only after the manifest and its directory are synced. An effect
// the writer cannot reconcile stays on the segment, which then refuses all further work, and a
// manifest created by a finalisation that failed is unlinked again. One writer thread owns a
// segment and its state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/programme.hpp"
#include "logger/async_io.hpp"
#include "logger/continuity.hpp"
#include "recording_quota/ledger.hpp"
#include "store/manifest.hpp"

namespace logger {

inline constexpr std::uint32_t kChunkDiscontinuity = 4;
inline constexpr std::string_view kUnreconciledEffect = "async segment has unreconciled effect";
inline constexpr std::string_view kAdmissionRefused = "async storage admission refused";
inline constexpr std::string_view kEffectRetained = "async storage effect retained by backend";
inline constexpr std::string_view kUnknownEffect = "incomplete or unknown physical effect retained";
inline constexpr std::string_view kPhysicalFailed =
    "asynchronous physical operation failed; original effect retained";
inline constexpr std::string_view kInvalidFinalisation = "invalid asynchronous finalization state";
inline constexpr std::string_view kBoundedContainer =
    "quota header overwrite requires unchanged bounded container";
inline constexpr std::string_view kUnsupportedPacketFlags = "unsupported original packet flags";

// The observer clock a chunk was observed under; two chunks continue one segment only when both
// carry none or both carry the same clock.
struct ChunkObservation {
  std::string clock_session;
  std::uint64_t clock_epoch = 0;
  std::string boot_id;
  std::string monotonic_namespace;
  std::string source;  // how the observation was made, e.g. "unmapped_source_utc_unverified"

  bool same_clock(const ChunkObservation& other) const {
    return clock_session == other.clock_session && clock_epoch == other.clock_epoch &&
           boot_id == other.boot_id && monotonic_namespace == other.monotonic_namespace;
  }
};

// One chunk of PCM to write.
struct PcmChunk {
  std::string source;
  std::string run;
  std::uint64_t first_sample_position = 0;
  std::uint64_t sequence = 0;
  std::uint64_t total_frames = 0;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool is_24bit = false;
  std::uint32_t flags = 1;
  bool reserved = false;
  std::optional<common::ProgrammeIdentity> programme;
  std::optional<ChunkObservation> observation;
};

// The chunk's bytes in file format (little-endian interleaved), with the facts that say which
// chunk they belong to. Lent to the storage thread with each append and returned after it.
struct FormattedChunk {
  std::uint64_t sequence = 0;
  std::uint64_t first_sample_position = 0;
  std::uint64_t total_frames = 0;
  std::uint64_t channels = 0;
  std::uint64_t bytes_per_sample = 0;
  std::vector<std::uint8_t> bytes;
};

// Where a segment stands on its source's timeline.
struct StreamPosition {
  std::string source;
  std::string run;
  std::uint64_t next_sample_position = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool is_24bit = false;
};

// Published by the writer owner once the shard's storage is set up; the open of every segment
// checks it.
struct AsyncLeaseProof {
  StorageKey directory;
  std::string session_key;   // the writer session: the first 32 characters of each segment id
  std::string storage_path;  // the recording root
  std::atomic<bool> ready{false};
};

// The segment's quota credit: growth of its files, and the manifest written at finalisation.
struct SegmentCredit {
  recording_quota::GrowthCredit growth;
  std::optional<recording_quota::GrowthCredit> finalisation;
};

struct AsyncSegment {
  std::string segment_id;
  std::string owner_session;
  StorageKey directory_key;
  std::optional<StorageKey> directory;
  std::optional<StorageKey> audio;
  std::optional<StorageKey> auxiliary;
  std::uint64_t planned_frames = 0;
  std::uint64_t frames_written = 0;
  std::uint64_t initial_funded_append = 0;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool is_24bit = false;
  std::optional<common::ProgrammeIdentity> programme;
  StreamPosition first;
  StreamPosition current;
  std::uint64_t first_sequence = 0;
  std::uint64_t first_sequence_frame_offset = 0;
  std::uint64_t first_block_monotonic_ns = 0;
  std::uint64_t host_observed_unix_ms = 0;
  std::uint64_t pcm_epoch = 0;
  std::vector<store::Gap> gaps_before;
  std::optional<std::string> intent;
  std::optional<SegmentCredit> credit;
  std::optional<recording_quota::GrowthCredit> append_credit;
  common::Sha256 digest;
  std::uint64_t audio_extent = 0;      // bytes the audio file holds as far as the writer knows
  std::uint64_t auxiliary_extent = 0;  // the same for the intent or manifest being written
  std::optional<StorageCompletion> completion;
  std::optional<StorageRequest> retained;
  std::optional<StorageRequest> cleanup_retained;
  std::optional<common::IoError> cleanup_failure;
  std::optional<ChunkObservation> observation;
  std::uint64_t later_observations = 0;
  std::uint64_t unverified_observations = 0;
  bool failed = false;
  bool opened = false;
  bool finalising = false;
  bool manifest_created = false;

  std::uint64_t bytes_per_sample() const { return is_24bit ? 3 : 2; }
};

struct AppendReceipt {
  std::string segment_id;
  StreamPosition first;
  StreamPosition current;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

struct FinalisedSegment {
  std::string route_key;
  std::string segment_id;
  std::string session_key;
  std::string owner_session;
  StreamPosition first;
  StreamPosition end;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;  // the audio file's length
  std::string sha256;
  std::optional<std::vector<std::uint8_t>> commit_context;
  bool file_synced = false;
  bool manifest_synced = false;
  bool namespace_synced = false;
  bool inventory_acknowledged = false;
  bool programme_present = false;
};

using WriterEvent = std::variant<AppendReceipt, FinalisedSegment>;

// What the writer keeps between chunks.
struct SegmentWriteState {
  std::shared_ptr<IoLane> lane;
  std::optional<AsyncSegment> segment;
  std::optional<FormattedChunk> chunk_buffer;
  std::uint64_t frames_appended = 0;
  std::uint64_t frames_consumed = 0;
  std::optional<ContinuitySummary> previous;
  std::optional<ChunkObservation> previous_observation;
  std::uint64_t segment_sequence = 0;
  std::shared_ptr<AsyncLeaseProof> lease;
  std::string archive_root_path;
  std::optional<RecordedMount> root_mount;
  bool inventory = false;
  std::vector<WriterEvent> events;
  // The writer context that funds and names new segments.
  StorageKey directory_key;
  std::string writer_session;
  std::string owner_session;
  std::uint64_t segment_seconds = 60;
  std::uint64_t pcm_epoch = 1;
  std::optional<std::vector<std::uint8_t>> commit_context;
};

// One storage request for the segment, its reply left in the completion slot.
common::IoResult<void> run_storage_step(AsyncSegment& segment, IoLane& lane,
                                        StorageRequest request);
// The reply in the completion slot as success or an error; a success stays in the slot.
common::IoResult<void> take_reply(AsyncSegment& segment);
common::IoResult<void> write_metadata(AsyncSegment& segment, IoLane& lane,
                                      std::vector<std::uint8_t> bytes, StorageKey file,
                                      std::uint64_t offset, bool settle);
common::IoResult<void> seal_auxiliary_file(AsyncSegment& segment, IoLane& lane);

// Writes every frame of the chunk from the formatted buffer in state.chunk_buffer, opening and
// finalising segments as needed; events are pushed into state.events as they happen.
common::IoResult<void> write_chunk(SegmentWriteState& state, const PcmChunk& chunk);

// One packet of a writer batch: its flags word (1, or 5 for a discontinuity), the chunk and its
// formatted bytes.
struct BatchItem {
  std::uint32_t packet_flags = 1;
  PcmChunk chunk;
  FormattedChunk data;
};
struct BatchOutcome {
  std::vector<std::vector<WriterEvent>> events;
  std::optional<common::IoError> error;
};
BatchOutcome write_batch(SegmentWriteState& state, std::vector<BatchItem> items);

// The writer's finalisation context.
struct FinalisationContext {
  bool inventory = false;
  std::optional<std::vector<std::uint8_t>> commit_context;
};
common::IoResult<FinalisedSegment> finalise_segment(AsyncSegment& segment, IoLane& lane,
                                                    const FinalisationContext& context);
// finalise_segment; on error the segment is failed and a manifest it created is removed.
common::IoResult<FinalisedSegment> finalise_or_clean(AsyncSegment& segment, IoLane& lane,
                                                     const FinalisationContext& context);

struct DrainOutcome {
  std::vector<FinalisedSegment> finalised;
  std::vector<AsyncSegment> unfinalised;
  std::optional<common::IoError> error;
};
// The drain of a stopping writer: every open segment in order; after the first error the rest
// stay unfinalised.
DrainOutcome finalise_all(std::vector<std::optional<AsyncSegment>> segments, IoLane& lane,
                          const FinalisationContext& context);

}  // namespace logger
