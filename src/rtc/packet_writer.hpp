// The packet writer: turns one leased packet into little-endian PCM blocks of a recorder output
// (one block per run of consecutive audio frames, committed through the output's commit port),
// or into an owned chunk with its run table for the asynchronous storage writer. Both read the
// packet only through its checked sample extent and never release the lease (the caller owns
// it); the synchronous path writes into the caller's scratch and never allocates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtc/native_packet.hpp"

namespace rtc {

struct PacketLease;

inline constexpr const char* kWriterScratchMissing = "original synchronous scratch";
inline constexpr const char* kWriterGeometry =
    "admitted packet geometry or whole-packet scratch bound";
inline constexpr const char* kWriterInvalidSamples = "invalid original packet samples";
inline constexpr const char* kWriterInvalidSelection = "invalid writer channel selection";
inline constexpr const char* kWriterPositionOverflow = "sample position overflow";
inline constexpr const char* kWriterOriginMismatch =
    "invalid original packet frame origin/selected target";
inline constexpr const char* kWriterOutputRefused = "actual output write failed";
inline constexpr const char* kWriterProgressExhausted = "empty progress ordinal exhausted";

inline constexpr const char* kOwnedNotPrepared = "owned chunk backing not prepared";
inline constexpr const char* kOwnedProfile = "invalid owned writer profile or selection";
inline constexpr const char* kOwnedStrideOverflow = "owned stride overflow";
inline constexpr const char* kOwnedFormatOverflow = "owned format overflow";
inline constexpr const char* kOwnedWholePacketBound = "owned whole-packet bound";
inline constexpr const char* kOwnedRunBound = "owned format run bound";

// Block marks: a block that continues its output, or the first after a restart of the stream.
inline constexpr std::uint32_t kBlockContinuous = 1;
inline constexpr std::uint32_t kBlockRestart = 5;

// One PCM block as the commit port receives it; the samples are the writer's scratch.
struct WriterPcmBlock {
  std::string_view output;  // the output's name
  std::uint64_t packet_number = 0;
  std::uint64_t sample_position = 0;  // frames before the packet + the run's first frame
  std::uint32_t frames = 0;
  std::uint32_t channels = 0;
  bool bits24 = false;
  std::uint32_t sample_rate = 0;
  std::uint32_t mark = kBlockContinuous;
  std::span<const std::uint8_t> samples;  // frames x channels x (2 or 3), little-endian
  std::uint64_t ingress_time = 0;
  std::uint64_t media_time = 0;
};

// Where an output's blocks are committed. Answers 0 written, 1 accepted without progress, any
// other value refused, or the commit's own error text.
class PacketCommitPort {
 public:
  virtual ~PacketCommitPort() = default;
  virtual std::expected<std::uint8_t, std::string> commit_packet_write(
      const WriterPcmBlock& block) = 0;
};

// The programme mapping a programme output records: the source it is taken from, its name and
// the number of channels it selects.
struct WriterProgramme {
  std::string source_id;
  std::string mapping_name;
  std::uint32_t channels = 0;
};

// The name of a programme output: "programme", NUL, the source identifier, NUL, the mapping.
std::string programme_output_name(std::string_view source_id, std::string_view mapping_name);

// Whether a programme mapping can be recorded: a source identifier of 1 to 256 bytes, a
// mapping name and 1 to 64 channels.
bool writer_programme_valid(const WriterProgramme& programme);

// One recorder output as the writer sees it. The progress ordinal is read by other threads.
struct WriterOutput {
  std::string name;  // the source identifier, or a programme output's name
  std::optional<WriterProgramme> programme;
  PacketCommitPort* port = nullptr;
  std::atomic<std::uint64_t> progress_ordinal{0};
  bool restart_pending = false;  // one-shot: the next packet after a restart marks its block
};

struct WriteRequest {
  std::vector<std::uint8_t>* scratch = nullptr;  // its capacity bounds a packet; never grown
  const PacketLease* lease = nullptr;
  const NativePacketRecord* record = nullptr;
  std::string_view source_id;                               // the packet's source
  std::optional<std::span<const std::uint32_t>> selection;  // output order; none: all
};

struct WrittenCounts {
  std::uint64_t unresolved_frames = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t blocks = 0;
  std::uint32_t next_frame = 0;
};

struct WriteFailure {
  std::string text;
  WrittenCounts counts;  // as far as the write got
};

// Writes every run of the packet's audio frames as one block of the output. A missing scratch
// stops the process.
std::expected<WrittenCounts, WriteFailure> write_packet_samples(WriterOutput& output,
                                                                const WriteRequest& request);

// ---------------------------------------------------------------------------------------
// Owned chunks

inline constexpr std::size_t kOwnedChunkRuns = 32;

struct OwnedRunSlot {
  bool present = false;
  std::uint64_t packet_number = 0;
  std::uint64_t first_frame = 0;  // in the packet
  std::uint64_t frames = 0;
  std::uint64_t sample_position = 0;
  std::uint64_t channels = 0;          // output channels
  std::uint64_t bytes_per_sample = 0;  // audio bytes: 2 or 3
  std::uint64_t offset = 0;            // in the buffer
  std::uint64_t length = 0;
};

// A buffer the detached packet driver owns (its capacity is reserved beforehand) and the table
// of the runs it holds; a chunk is prepared when its table has exactly 32 slots.
struct OwnedChunk {
  std::vector<std::uint8_t> buffer;
  std::vector<OwnedRunSlot> runs;
  std::size_t run_count = 0;
  std::size_t current_run = 0;  // the run the storage writer takes next
};

// A chunk with its 32-slot run table and `capacity` bytes reserved.
OwnedChunk prepare_owned_chunk(std::size_t capacity);

struct OwnedFormat {
  std::size_t run_count = 0;
  std::uint64_t unresolved_frames = 0;
};

// Formats the packet's runs into the chunk; on failure the chunk is left as it was.
std::expected<OwnedFormat, const char*> format_owned_chunk(
    OwnedChunk& chunk, const PacketLease& lease, const NativePacketRecord& record,
    std::optional<std::span<const std::uint32_t>> selection);

// The bytes of the chunk's current run, or the whole buffer when it holds no runs.
std::span<const std::uint8_t> chunk_run_bytes(const OwnedChunk& chunk);
// Run `index` and its bytes; nothing beyond the run count or for an empty slot.
std::optional<std::pair<OwnedRunSlot, std::span<const std::uint8_t>>> chunk_run(
    const OwnedChunk& chunk, std::size_t index);

}  // namespace rtc
