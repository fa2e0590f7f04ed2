// The timing check. Steps run in a fixed order and the first failure decides the text, so a
// record with several faults always gets the same refusal.
#include "pcm/timing.hpp"

#include <algorithm>

#include "pcm/domain.hpp"

namespace pcm {
namespace {

constexpr TimingRefusal kInvalidExpectation = "invalid expected PCM timing identity";
constexpr TimingRefusal kIdentityMismatch = "timing record PCM identity mismatch";
constexpr TimingRefusal kUnknownContinuity = "unknown timing continuity flags";
constexpr TimingRefusal kReferenceOrReserved = "unsupported timing reference or reserved fields";
constexpr TimingRefusal kUnknownLineage = "unknown timing lineage";
constexpr TimingRefusal kUnavailableWithSourceValues = "unavailable timing contains source values";
constexpr TimingRefusal kInvalidOrderedSpan = "invalid ordered timing span";

constexpr std::uint32_t kMaxFrameOffset = 95;
constexpr std::uint8_t kMaxPayloadType = 127;

template <std::size_t N>
bool all_zero_bytes(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool expectation_is_sound(const ExpectedPcmTiming& e) {
  std::uint64_t end = 0;
  return !all_zero_bytes(e.stream_identity) && e.packet_ordinal != 0 && e.generation != 0 &&
         is_pcm_sample_rate(e.sample_rate) && e.frames >= 1 && e.frames <= e.sample_rate / 100 &&
         !__builtin_add_overflow(e.first_sample_position, std::uint64_t{e.frames}, &end);
}

bool identity_matches(const NativeTimingRecord& r, const TimingBinding& b,
                      const ExpectedPcmTiming& e) {
  return r.stream_identity == e.stream_identity && r.timing_binding_id == b.id &&
         r.timing_binding_number == b.number && r.packet_ordinal == e.packet_ordinal &&
         r.generation == e.generation && r.first_sample_position == e.first_sample_position &&
         r.delivery_time == e.delivery_time && r.frames == e.frames;
}

bool reference_fields_zero(const NativeTimingRecord& r) {
  return r.reference_a == 0 && r.reference_b == 0 && all_zero_bytes(r.reference_identity) &&
         r.reference_c == 0 && r.reference_d == 0 && r.reference_e == 0 &&
         std::all_of(r.reserved.begin(), r.reserved.end(), [](std::uint64_t v) { return v == 0; });
}

bool source_values_zero(const NativeTimingRecord& r) {
  return r.timing_epoch == 0 && r.first_source_frame == 0 && r.ssrc == 0 && r.clock_rate == 0 &&
         r.rtp_timestamp == 0 && r.frame_offset == 0 && r.rtp_sequence == 0 &&
         r.payload_type == 0 && r.ordered_frames == 0;
}

// The whole packet is one ordered span whose first frame is the RTP timestamp plus the offset
// inside its source packet, in the low 32 bits of the extended source frame.
bool ordered_span_is_sound(const NativeTimingRecord& r, const ExpectedPcmTiming& e) {
  std::uint64_t end = 0;
  const std::uint32_t wrapped_first = r.rtp_timestamp + r.frame_offset;  // modulo 2^32
  return r.timing_epoch != 0 && r.clock_rate == e.sample_rate && r.ordered_frames == r.frames &&
         r.payload_type <= kMaxPayloadType && r.frame_offset <= kMaxFrameOffset &&
         !__builtin_add_overflow(r.first_source_frame, std::uint64_t{r.frames}, &end) &&
         wrapped_first == static_cast<std::uint32_t>(r.first_source_frame);
}

}  // namespace

std::expected<AcceptedPcmTiming, TimingRefusal> validate_timing_record(const NativeTimingRecord& r,
                                                                       const TimingBinding& binding,
                                                                       const ExpectedPcmTiming& e) {
  if (!identity_matches(r, binding, e)) return std::unexpected(kIdentityMismatch);
  if ((r.continuity_flags & ~kDiscontinuityAtStart) != 0)
    return std::unexpected(kUnknownContinuity);
  if (!reference_fields_zero(r)) return std::unexpected(kReferenceOrReserved);
  if (r.timing_kind > kTimingNoSourceFrames) return std::unexpected(kUnknownLineage);
  if (r.timing_kind != kTimingOrdered && !source_values_zero(r))
    return std::unexpected(kUnavailableWithSourceValues);
  if (r.timing_kind == kTimingOrdered && !ordered_span_is_sound(r, e))
    return std::unexpected(kInvalidOrderedSpan);

  AcceptedPcmTiming a;
  a.stream_identity = r.stream_identity;
  a.timing_binding_id = r.timing_binding_id;
  a.timing_binding_number = r.timing_binding_number;
  a.packet_ordinal = r.packet_ordinal;
  a.generation = r.generation;
  a.first_sample_position = r.first_sample_position;
  a.delivery_time = r.delivery_time;
  a.frames = r.frames;
  a.continuity_flags = r.continuity_flags;
  a.timing_kind = r.timing_kind;
  if (r.timing_kind == kTimingOrdered) {
    a.timing_epoch = r.timing_epoch;
    a.first_source_frame = r.first_source_frame;
    a.ssrc = r.ssrc;
    a.clock_rate = r.clock_rate;
    a.rtp_timestamp = r.rtp_timestamp;
    a.frame_offset = r.frame_offset;
    a.rtp_sequence = r.rtp_sequence;
    a.payload_type = r.payload_type;
    a.ordered_frames = r.ordered_frames;
  }
  return a;
}

std::expected<AcceptedPcmTiming, TimingRefusal> check_timing_record(
    const NativeTimingRecord& record, const TimingBinding& binding,
    const ExpectedPcmTiming& expected) {
  if (!expectation_is_sound(expected)) return std::unexpected(kInvalidExpectation);
  return validate_timing_record(record, binding, expected);
}

}  // namespace pcm
