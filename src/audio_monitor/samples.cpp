// Sample geometry and the meter feed. The feed decodes a slice through a per-thread float
// scratch in pieces of at most kFeedScratchSamples samples (16- and 24-bit values are exact in
// single precision); one piece is one add to the meter, and the meter gathers the per-call
// peaks of the pieces, so feeding in pieces gives the results of one call.
#include "audio_monitor/samples.hpp"

#include <algorithm>
#include <array>

namespace audio_monitor {

namespace {

constexpr std::size_t kFeedScratchSamples = 16384;
thread_local std::array<float, kFeedScratchSamples> feed_scratch;

// a * b + c with overflow detection.
bool mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& out) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  return !__builtin_add_overflow(product, c, &out);
}

template <class Reader>
bool feed_reader(AnalysisMeter& meter, const Reader& reader, rtc::OwnerStageTimings* timings) {
  rtc::OwnerStageTimer timer(timings, rtc::OwnerStage::MeterFeed);
  MeterBase* base = meter_base(meter);
  const std::uint64_t n = reader.channels();
  if (!base || n == 0 || n != base->channels()) return false;
  const std::uint64_t frames = reader.frames();
  if (frames == 0) return true;
  base->clear_call_peaks();
  const bool big = reader.slice->byte_order_flag == 1;
  const std::uint64_t piece = kFeedScratchSamples / n;
  float* scratch = feed_scratch.data();
  for (std::uint64_t at = 0; at < frames; at += piece) {
    const std::uint64_t count = std::min(piece, frames - at);
    float* out = scratch;
    for (std::uint64_t f = at; f < at + count; ++f)
      for (std::uint64_t k = 0; k < n; ++k)
        *out++ =
            static_cast<float>(decode_sample<Reader::kWidth>(sample_address(reader, f, k), big));
    if (!base->add_frames(scratch, count)) return false;
  }
  if (auto* peak_only = std::get_if<PeakOnlyMeter>(&meter)) peak_only->advance_blocks(frames);
  return true;
}

}  // namespace

bool slice_geometry_fits(const PcmSlice& slice) {
  if (slice.frames == 0 || slice.channels == 0) return false;
  std::uint64_t end = 0;
  std::uint64_t last_frame = 0;
  if (__builtin_add_overflow(slice.first_frame, slice.frames - 1, &last_frame)) return false;
  if (!mul_add(last_frame, slice.frame_stride, slice.base_offset, end)) return false;
  if (!mul_add(slice.channels - 1, slice.channel_stride, end, end)) return false;
  if (__builtin_add_overflow(end, sample_width(slice), &end)) return false;
  return end <= slice.sample_bytes.size();
}

bool feed_meter(AnalysisMeter& meter, const PcmSampleReader16& reader,
                rtc::OwnerStageTimings* timings) {
  return feed_reader(meter, reader, timings);
}
bool feed_meter(AnalysisMeter& meter, const PcmSampleReader24& reader,
                rtc::OwnerStageTimings* timings) {
  return feed_reader(meter, reader, timings);
}
bool feed_meter(AnalysisMeter& meter, const SelectedChannelReader16& reader,
                rtc::OwnerStageTimings* timings) {
  return feed_reader(meter, reader, timings);
}
bool feed_meter(AnalysisMeter& meter, const SelectedChannelReader24& reader,
                rtc::OwnerStageTimings* timings) {
  return feed_reader(meter, reader, timings);
}

}  // namespace audio_monitor
