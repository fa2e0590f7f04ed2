// The timing record the native capture engine attaches to every PCM packet it delivers to a
// socket owner, and its check: which PCM stream the packet belongs to, where its frames stand,
// and, for ordered timing, which RTP packet and source frame its first frame is. A packet whose
// record does not check is refused before its audio is used. The check is a pure function of
// its arguments: it reads the record by value, allocates nothing and runs on the owner thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>

namespace pcm {

// Timing kinds: frames from the source without ordered timing, ordered, no source frames.
inline constexpr std::uint8_t kTimingUnavailable = 0;
inline constexpr std::uint8_t kTimingOrdered = 1;
inline constexpr std::uint8_t kTimingNoSourceFrames = 2;

// Continuity flags: the only defined bit.
inline constexpr std::uint32_t kDiscontinuityAtStart = 1;

// The record as the engine writes it: 192 bytes, host byte order, no padding.
struct NativeTimingRecord {
  std::array<std::uint8_t, 16> stream_identity{};
  std::array<std::uint8_t, 16> timing_binding_id{};
  std::uint64_t packet_ordinal = 0;  // 1 for the first packet of a generation
  std::uint64_t generation = 0;      // 1 for the first
  std::uint64_t first_sample_position = 0;
  std::uint64_t delivery_time = 0;
  std::uint64_t timing_epoch = 0;        // ordered timing only
  std::uint64_t first_source_frame = 0;  // ordered timing only: extended source frame
  std::uint32_t frames = 0;
  std::uint32_t ssrc = 0;        // ordered timing only, as are the fields down to
  std::uint32_t clock_rate = 0;  // payload_type
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t frame_offset = 0;  // 0 to 95
  std::uint16_t rtp_sequence = 0;
  std::uint8_t payload_type = 0;  // 0 to 127
  std::uint8_t timing_kind = 0;
  std::uint32_t continuity_flags = 0;
  std::uint32_t ordered_frames = 0;
  std::uint64_t timing_binding_number = 0;
  // No timing reference is supported: all of these stay zero.
  std::uint64_t reference_a = 0;
  std::uint64_t reference_b = 0;
  std::array<std::uint8_t, 16> reference_identity{};
  std::uint32_t reference_c = 0;
  std::uint32_t reference_d = 0;
  std::uint64_t reference_e = 0;
  std::array<std::uint64_t, 3> reserved{};
};

static_assert(sizeof(NativeTimingRecord) == 192);
static_assert(std::is_trivially_copyable_v<NativeTimingRecord>);
static_assert(offsetof(NativeTimingRecord, frames) == 80);
static_assert(offsetof(NativeTimingRecord, rtp_sequence) == 100);
static_assert(offsetof(NativeTimingRecord, timing_kind) == 103);
static_assert(offsetof(NativeTimingRecord, timing_binding_number) == 112);
static_assert(offsetof(NativeTimingRecord, reserved) == 168);

// What the socket owner expects, from the packet's slot header and the source's configuration.
struct ExpectedPcmTiming {
  std::array<std::uint8_t, 16> stream_identity{};
  std::uint64_t packet_ordinal = 0;
  std::uint64_t generation = 0;
  std::uint64_t first_sample_position = 0;
  std::uint64_t delivery_time = 0;
  std::uint32_t frames = 0;
  std::uint32_t sample_rate = 0;
};

// The source's timing binding, fixed when the source was prepared.
struct TimingBinding {
  std::array<std::uint8_t, 16> id{};
  std::uint64_t number = 0;
};

// A record that checked. The ordered-timing members are zero unless the kind is ordered.
struct AcceptedPcmTiming {
  std::array<std::uint8_t, 16> stream_identity{};
  std::array<std::uint8_t, 16> timing_binding_id{};
  std::uint64_t timing_binding_number = 0;
  std::uint64_t packet_ordinal = 0;
  std::uint64_t generation = 0;
  std::uint64_t first_sample_position = 0;
  std::uint64_t delivery_time = 0;
  std::uint32_t frames = 0;
  std::uint32_t continuity_flags = 0;
  std::uint8_t timing_kind = 0;
  std::uint64_t timing_epoch = 0;
  std::uint64_t first_source_frame = 0;
  std::uint32_t ssrc = 0;
  std::uint32_t clock_rate = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t frame_offset = 0;
  std::uint16_t rtp_sequence = 0;
  std::uint8_t payload_type = 0;
  std::uint32_t ordered_frames = 0;

  bool operator==(const AcceptedPcmTiming&) const = default;
};

// One of seven fixed texts, a static string: "invalid expected PCM timing identity", "timing
// record PCM identity mismatch", "unknown timing continuity flags", "unsupported timing
// reference or reserved fields", "unknown timing lineage", "unavailable timing contains source
// values", "invalid ordered timing span".
using TimingRefusal = std::string_view;

// The expectation first, then the record (validate_timing_record); the first failing step's
// text.
std::expected<AcceptedPcmTiming, TimingRefusal> check_timing_record(
    const NativeTimingRecord& record, const TimingBinding& binding,
    const ExpectedPcmTiming& expected);

// The record checks alone, for an expectation already known to be sound.
std::expected<AcceptedPcmTiming, TimingRefusal> validate_timing_record(
    const NativeTimingRecord& record, const TimingBinding& binding,
    const ExpectedPcmTiming& expected);

}  // namespace pcm
