// Listen PCM frames: exactly 10 ms of one or two selected channels of a source's decoded PCM,
// interleaved little-endian, with the identity of the stream and of the lease it was made for.
// This module builds and checks frames, writes their JSON form (samples in base64), and keeps the
// producer step that numbers frames and marks every break of continuity with a skipped sequence.
// A frame owns its samples in one buffer that moves through the lease queue without a copy; a
// refused block is zeroed before it is freed. Pure functions and a plain producer record.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "config/source.hpp"

namespace listening {

// The failure messages of building and checking frames.
inline constexpr std::string_view kInvalidPcmProfile = "invalid PCM profile";
inline constexpr std::string_view kInvalidByteCountOrSelection =
    "invalid PCM byte count or channel selection";
inline constexpr std::string_view kInvalidPcmGeneration = "invalid PCM generation";
inline constexpr std::string_view kStaleOrFutureFrame = "stale or future PCM frame";
inline constexpr std::string_view kInvalidProfileOrSelection =
    "invalid PCM profile or channel selection";
inline constexpr std::string_view kInvalidByteCount = "invalid PCM byte count";

// A capture time at most this old builds and checks; a frame this old or older plays too late.
inline constexpr std::uint64_t kFrameStaleNs = 200'000'000;
inline constexpr std::size_t kMaxFrameSelection = 2;

using SampleFormat = config::PcmFormat;  // L16 is "S16LE", L24 "S24LE"

// "S16LE" or "S24LE".
std::string_view sample_format_text(SampleFormat format);
// 2 or 3.
std::size_t sample_bytes(SampleFormat format);
// 44100, 48000 or 96000.
bool is_listen_rate(std::uint32_t rate);

struct ListenFrame {
  std::uint32_t protocol = 1;
  std::string type = "pcm";
  std::string source_id;
  std::string engine_run;
  std::uint64_t stream_generation = 0;
  std::uint64_t listen_generation = 0;
  std::uint64_t sequence = 0;
  std::uint64_t monotonic_ns = 0;
  std::uint32_t rate = 0;
  std::uint64_t channels = 0;
  std::uint64_t frames = 0;
  SampleFormat sample_format = SampleFormat::L16;
  std::vector<std::uint64_t> channel_indices;
  bool valid = true;
  std::vector<std::uint8_t> data;
};

// What a lease hears of its source.
struct ListenProfile {
  std::string source_id;
  std::uint64_t source_channels = 0;
  std::uint32_t rate = 0;
  SampleFormat sample_format = SampleFormat::L16;
};

// The stream position a frame is built for.
struct FrameIdentity {
  std::string engine_run;
  std::uint64_t stream_generation = 0;
  std::uint64_t listen_generation = 0;
  std::uint64_t sequence = 0;
  std::uint64_t capture_ns = 0;
};

// The profile check of a lease and of a frame build: a source id of 1 to 64 letters, digits, "-"
// or "_", at least one channel, a listen rate.
bool is_valid_listen_profile(const ListenProfile& profile);
// 1 or 2 channels, each in 1..source_channels, two distinct.
bool is_valid_selection(std::span<const std::uint64_t> channels, std::uint64_t source_channels);
// Exactly 32 characters 0-9, a-f or A-F.
bool is_engine_run_text(std::string_view text);

// Builds a frame from one block of the selected channels; the block is taken over. Checks the
// profile, the selection, the block's length, the identity and the capture time (at most
// 200 ms before now, never after), then the frame itself.
std::expected<ListenFrame, std::string_view> build_listen_frame(
    const ListenProfile& profile, FrameIdentity identity, std::span<const std::uint64_t> channels,
    SampleFormat requested_format, std::vector<std::uint8_t>&& block, std::uint64_t now);

// Checks a frame against a lease's channel count, sample format and rate at now.
std::expected<void, std::string_view> check_listen_frame(const ListenFrame& frame,
                                                         std::uint64_t source_channels,
                                                         SampleFormat format, std::uint32_t rate,
                                                         std::uint64_t now);

// Overwrites the samples with zeros, then frees them.
void discard_samples(std::vector<std::uint8_t>& samples);

// The frame as JSON, members in declared order, "data" in standard base64 with padding.
void write_listen_frame(common::JsonWriter& w, const ListenFrame& frame);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------
// The producer step

// What the capture side cuts for the current lease.
struct ListenBinding {
  ListenProfile profile;
  std::string engine_run;  // of the capture run producing the PCM
  std::uint64_t listen_generation = 0;
  std::vector<std::uint64_t> channels;
  SampleFormat sample_format = SampleFormat::L16;
};

inline constexpr std::size_t kStagedFrameLimit = 10;

// One 10 ms block of the selected channels as the capture side hands it over.
struct PcmBlock {
  std::vector<std::uint8_t> bytes;
  std::uint64_t stream_generation = 0;
  std::uint64_t position = 0;  // in sample frames of the stream
  std::uint64_t frame_count = 0;
  std::uint64_t capture_ns = 0;
};

inline constexpr std::string_view kSequenceExhausted = "listen frame sequence exhausted";

// The continuity of one lease binding and its staging queue of built frames. A break (another
// stream generation, or a block that does not start where the last one ended) empties the staging
// queue and skips one sequence number, which the lease then reports as a gap.
class ListenProducer {
 public:
  // Builds the block's frame and stages it, dropping the oldest staged frame beyond 10. On a
  // failure the block is zeroed, the staging queue emptied and the continuity forgotten, so the
  // next block starts afresh.
  std::expected<void, std::string_view> step(const ListenBinding& binding, PcmBlock block,
                                             std::uint64_t now);
  // The staged frames, oldest first; the staging queue is empty afterwards.
  std::deque<ListenFrame> take_staged();
  // Forgets the continuity and the staged frames (a new binding); the sequence counter stays.
  void reset();

  std::size_t staged() const { return staged_.size(); }
  std::uint64_t last_sequence() const { return sequence_; }

 private:
  bool seen_ = false;
  std::uint64_t stream_generation_ = 0;
  std::uint64_t expected_position_ = 0;
  std::uint64_t sequence_ = 0;
  std::deque<ListenFrame> staged_;
};

}  // namespace listening
