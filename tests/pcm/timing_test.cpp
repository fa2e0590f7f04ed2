#include "pcm/timing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pcm {
namespace {

constexpr TimingBinding kTimingBinding{
    .id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, .number = 77};

ExpectedPcmTiming timing_expectation(std::uint32_t frames = 480, std::uint32_t rate = 48000) {
  return {.stream_identity = {0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
          .packet_ordinal = 9,
          .generation = 2,
          .first_sample_position = 4320,
          .delivery_time = 1'000'000'123,
          .frames = frames,
          .sample_rate = rate};
}

// A record of the given kind that matches timing_expectation(); ordered ones start at RTP
// timestamp 1000 with no offset.
NativeTimingRecord timing_record(std::uint8_t kind, const ExpectedPcmTiming& e) {
  NativeTimingRecord r;
  r.stream_identity = e.stream_identity;
  r.timing_binding_id = kTimingBinding.id;
  r.timing_binding_number = kTimingBinding.number;
  r.packet_ordinal = e.packet_ordinal;
  r.generation = e.generation;
  r.first_sample_position = e.first_sample_position;
  r.delivery_time = e.delivery_time;
  r.frames = e.frames;
  r.timing_kind = kind;
  if (kind == kTimingOrdered) {
    r.timing_epoch = 3;
    r.first_source_frame = 1000;
    r.ssrc = 0x12345678;
    r.clock_rate = e.sample_rate;
    r.rtp_timestamp = 1000;
    r.frame_offset = 0;
    r.rtp_sequence = 65535;
    r.payload_type = 97;
    r.ordered_frames = e.frames;
  }
  return r;
}

std::string timing_outcome(const NativeTimingRecord& r, const ExpectedPcmTiming& e) {
  auto checked = check_timing_record(r, kTimingBinding, e);
  return checked ? std::string("accepted") : std::string(checked.error());
}

TEST(PcmTiming, ExpectationBounds) {
  struct Case {
    std::uint32_t frames;
    std::uint32_t rate;
    const char* outcome;
  };
  const Case cases[] = {
      {480, 48000, "accepted"},
      {481, 48000, "invalid expected PCM timing identity"},
      {0, 48000, "invalid expected PCM timing identity"},
      {441, 44100, "accepted"},
      {442, 44100, "invalid expected PCM timing identity"},
      {960, 96000, "accepted"},
      {480, 32000, "invalid expected PCM timing identity"},
      {480, 88200, "invalid expected PCM timing identity"},
  };
  for (const Case& c : cases) {
    const ExpectedPcmTiming e = timing_expectation(c.frames, c.rate);
    EXPECT_EQ(timing_outcome(timing_record(kTimingUnavailable, e), e), c.outcome)
        << c.frames << " frames at " << c.rate;
  }

  const std::function<void(ExpectedPcmTiming&)> unsound[] = {
      [](ExpectedPcmTiming& e) { e.stream_identity = {}; },
      [](ExpectedPcmTiming& e) { e.packet_ordinal = 0; },
      [](ExpectedPcmTiming& e) { e.generation = 0; },
      [](ExpectedPcmTiming& e) { e.first_sample_position = UINT64_MAX - 479; },
  };
  for (std::size_t i = 0; i < std::size(unsound); ++i) {
    ExpectedPcmTiming e = timing_expectation();
    const NativeTimingRecord r = timing_record(kTimingUnavailable, e);
    unsound[i](e);
    EXPECT_EQ(timing_outcome(r, e), "invalid expected PCM timing identity") << "case " << i;
  }
  // The last position that still fits.
  ExpectedPcmTiming edge = timing_expectation();
  edge.first_sample_position = UINT64_MAX - 480;
  NativeTimingRecord edge_record = timing_record(kTimingUnavailable, edge);
  EXPECT_EQ(timing_outcome(edge_record, edge), "accepted");
}

TEST(PcmTiming, RecordStepsInOrder) {
  const ExpectedPcmTiming e = timing_expectation();
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::function<void(NativeTimingRecord&)> change;
    const char* outcome;
  };
  const Case cases[] = {
      {"frames differ from the slot header", kTimingOrdered,
       [](NativeTimingRecord& r) {
         r.frames = 479;
         r.ordered_frames = 479;
       },
       "timing record PCM identity mismatch"},
      {"other stream", kTimingUnavailable, [](NativeTimingRecord& r) { r.stream_identity[3] = 1; },
       "timing record PCM identity mismatch"},
      {"other binding number", kTimingUnavailable,
       [](NativeTimingRecord& r) { r.timing_binding_number = 78; },
       "timing record PCM identity mismatch"},
      {"other binding id", kTimingUnavailable,
       [](NativeTimingRecord& r) { r.timing_binding_id[0] = 0; },
       "timing record PCM identity mismatch"},
      {"other delivery time", kTimingUnavailable, [](NativeTimingRecord& r) { ++r.delivery_time; },
       "timing record PCM identity mismatch"},
      {"flags 2 before the reserved fields", kTimingUnavailable,
       [](NativeTimingRecord& r) {
         r.continuity_flags = 2;
         r.reserved[2] = 1;
       },
       "unknown timing continuity flags"},
      {"a reserved word", kTimingUnavailable, [](NativeTimingRecord& r) { r.reserved[1] = 1; },
       "unsupported timing reference or reserved fields"},
      {"a reference byte", kTimingUnavailable,
       [](NativeTimingRecord& r) { r.reference_identity[15] = 1; },
       "unsupported timing reference or reserved fields"},
      {"kind 3", kTimingUnavailable, [](NativeTimingRecord& r) { r.timing_kind = 3; },
       "unknown timing lineage"},
      {"kind 0 with discontinuity", kTimingUnavailable,
       [](NativeTimingRecord& r) { r.continuity_flags = 1; }, "accepted"},
      {"kind 0 with an SSRC", kTimingUnavailable,
       [](NativeTimingRecord& r) {
         r.continuity_flags = 1;
         r.ssrc = 5;
       },
       "unavailable timing contains source values"},
      {"kind 2 with ordered frames", kTimingNoSourceFrames,
       [](NativeTimingRecord& r) { r.ordered_frames = 480; },
       "unavailable timing contains source values"},
      {"kind 2 with a sequence number", kTimingNoSourceFrames,
       [](NativeTimingRecord& r) { r.rtp_sequence = 1; },
       "unavailable timing contains source values"},
      {"kind 2", kTimingNoSourceFrames, [](NativeTimingRecord&) {}, "accepted"},
      {"ordered", kTimingOrdered, [](NativeTimingRecord&) {}, "accepted"},
      {"wrap to 16", kTimingOrdered,
       [](NativeTimingRecord& r) {
         r.rtp_timestamp = 4294967280u;  // 2^32 - 16
         r.frame_offset = 32;
         r.first_source_frame = 4294967312u;  // 2^32 + 16
       },
       "accepted"},
      {"wrap with offset 96", kTimingOrdered,
       [](NativeTimingRecord& r) {
         r.rtp_timestamp = 4294967280u - 64;
         r.frame_offset = 96;
         r.first_source_frame = 4294967312u;
       },
       "invalid ordered timing span"},
      {"offset 95", kTimingOrdered,
       [](NativeTimingRecord& r) {
         r.rtp_timestamp = 905;
         r.frame_offset = 95;
       },
       "accepted"},
      {"source frame off by one", kTimingOrdered,
       [](NativeTimingRecord& r) { r.first_source_frame = 1001; }, "invalid ordered timing span"},
      {"ordered frames one less", kTimingOrdered,
       [](NativeTimingRecord& r) { r.ordered_frames = 479; }, "invalid ordered timing span"},
      {"epoch 0", kTimingOrdered, [](NativeTimingRecord& r) { r.timing_epoch = 0; },
       "invalid ordered timing span"},
      {"clock rate of another rate", kTimingOrdered,
       [](NativeTimingRecord& r) { r.clock_rate = 44100; }, "invalid ordered timing span"},
      {"payload type 128", kTimingOrdered, [](NativeTimingRecord& r) { r.payload_type = 128; },
       "invalid ordered timing span"},
      {"source frame at the top", kTimingOrdered,
       [](NativeTimingRecord& r) {
         r.first_source_frame = UINT64_MAX - 100;
         r.rtp_timestamp = static_cast<std::uint32_t>(UINT64_MAX - 100);
       },
       "invalid ordered timing span"},
  };
  for (const Case& c : cases) {
    NativeTimingRecord r = timing_record(c.kind, e);
    c.change(r);
    EXPECT_EQ(timing_outcome(r, e), c.outcome) << c.name;
  }
}

TEST(PcmTiming, AcceptedCopiesTheOrderedFieldsOnlyForOrderedTiming) {
  const ExpectedPcmTiming e = timing_expectation();
  NativeTimingRecord ordered = timing_record(kTimingOrdered, e);
  ordered.continuity_flags = kDiscontinuityAtStart;
  auto a = check_timing_record(ordered, kTimingBinding, e);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->timing_kind, kTimingOrdered);
  EXPECT_EQ(a->timing_binding_number, 77u);
  EXPECT_EQ(a->continuity_flags, 1u);
  EXPECT_EQ(a->first_source_frame, 1000u);
  EXPECT_EQ(a->ssrc, 0x12345678u);
  EXPECT_EQ(a->rtp_sequence, 65535);
  EXPECT_EQ(a->payload_type, 97);
  EXPECT_EQ(a->ordered_frames, 480u);
  EXPECT_EQ(a->frames, 480u);
  EXPECT_EQ(a->delivery_time, e.delivery_time);

  auto plain = check_timing_record(timing_record(kTimingUnavailable, e), kTimingBinding, e);
  ASSERT_TRUE(plain);
  AcceptedPcmTiming zeroed = *a;
  zeroed.timing_kind = kTimingUnavailable;
  zeroed.continuity_flags = 0;
  zeroed.timing_epoch = 0;
  zeroed.first_source_frame = 0;
  zeroed.ssrc = 0;
  zeroed.clock_rate = 0;
  zeroed.rtp_timestamp = 0;
  zeroed.frame_offset = 0;
  zeroed.rtp_sequence = 0;
  zeroed.payload_type = 0;
  zeroed.ordered_frames = 0;
  EXPECT_EQ(*plain, zeroed);

  // validate_timing_record skips the expectation's own check.
  ExpectedPcmTiming unsound = e;
  unsound.sample_rate = 32000;
  NativeTimingRecord r = timing_record(kTimingUnavailable, unsound);
  EXPECT_TRUE(validate_timing_record(r, kTimingBinding, unsound));
  EXPECT_FALSE(check_timing_record(r, kTimingBinding, unsound));
}

}  // namespace
}  // namespace pcm
