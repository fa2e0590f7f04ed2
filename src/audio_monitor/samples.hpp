// PCM where it lies: the slice descriptor over a borrowed byte buffer, the four sample readers
// (width and channel selection fixed by the type, byte order read per sample), the byte visitor
// the repeated-content detector digests through, and the feed of one slice into a source's
// meter. No decoded copy of a slice is kept; the feed decodes through a per-thread scratch of
// fixed size. Readers never check geometry: the slice step checks each slice once before any
// read (slice_geometry_fits).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "audio_monitor/peak_only.hpp"
#include "rtc/stage_timings.hpp"

namespace audio_monitor {

// A run of consecutive frames of one source inside a borrowed buffer; the sample of frame f,
// channel c starts at base_offset + (first_frame + f) * frame_stride + c * channel_stride.
struct PcmSlice {
  std::string_view engine_run_key;
  std::span<const std::uint8_t> sample_bytes;
  std::uint64_t pcm_epoch = 0;
  std::uint64_t interval_sequence = 0;   // all ones: invalid
  std::uint64_t following_sequence = 0;  // what the next contiguous slice must carry
  std::uint64_t start_frame = 0;         // absolute sample index of frame 0
  std::uint64_t observed_ns = 0;
  std::uint64_t frames = 0;
  std::uint64_t channels = 0;
  std::uint64_t frame_stride = 0;
  std::uint64_t channel_stride = 0;
  std::uint64_t base_offset = 0;
  std::uint64_t first_frame = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t pcm_state_code = 0;  // 1 valid PCM, 5 valid PCM starting a new run
  std::uint8_t width_flag = 0;       // bit 0: 24-bit samples, else 16-bit
  std::uint8_t byte_order_flag = 0;  // 1 big-endian, 0 little-endian
};

inline std::uint64_t sample_width(const PcmSlice& slice) {
  return (slice.width_flag & 1) ? 3 : 2;
}

// Whether every sample of every frame and channel lies inside the buffer: frames and channels
// at least 1 and base + (first + frames - 1) * frame stride + (channels - 1) * channel stride +
// width <= length, computed without overflow. Native slices point into network data: the
// producers' geometry is checked here, once per slice, never trusted.
bool slice_geometry_fits(const PcmSlice& slice);

template <int Width>
inline double decode_sample(const std::uint8_t* p, bool big_endian) {
  if constexpr (Width == 2) {
    const auto v = static_cast<std::int16_t>(big_endian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
    return v * (1.0 / 32768.0);
  } else {
    const std::uint32_t u = big_endian ? (std::uint32_t{p[0]} << 16 | p[1] << 8 | p[2])
                                       : (std::uint32_t{p[2]} << 16 | p[1] << 8 | p[0]);
    const auto v = static_cast<std::int32_t>(u << 8) >> 8;
    return v * (1.0 / 8388608.0);
  }
}

// All channels of a slice in slice order.
template <int Width>
struct PcmSampleReader {
  static constexpr int kWidth = Width;
  const PcmSlice* slice;
  std::uint64_t frames() const { return slice->frames; }
  std::uint64_t channels() const { return slice->channels; }
  std::uint64_t slice_channel(std::uint64_t k) const { return k; }
};

// An ordered list of slice channels (a programme inside a source), used in the given order.
template <int Width>
struct SelectedChannelReader {
  static constexpr int kWidth = Width;
  const PcmSlice* slice;
  std::span<const std::uint64_t> selection;
  std::uint64_t frames() const { return slice->frames; }
  std::uint64_t channels() const { return selection.size(); }
  std::uint64_t slice_channel(std::uint64_t k) const { return selection[k]; }
};

using PcmSampleReader16 = PcmSampleReader<2>;
using PcmSampleReader24 = PcmSampleReader<3>;
using SelectedChannelReader16 = SelectedChannelReader<2>;
using SelectedChannelReader24 = SelectedChannelReader<3>;

template <class Reader>
inline const std::uint8_t* sample_address(const Reader& r, std::uint64_t frame, std::uint64_t k) {
  const PcmSlice& s = *r.slice;
  return s.sample_bytes.data() + s.base_offset + (frame + s.first_frame) * s.frame_stride +
         r.slice_channel(k) * s.channel_stride;
}

template <class Reader>
inline double read_sample(const Reader& r, std::uint64_t frame, std::uint64_t k) {
  return decode_sample<Reader::kWidth>(sample_address(r, frame, k), r.slice->byte_order_flag == 1);
}

// Hands the consumer the stored bytes of the listed channels (all when none), frame after frame
// and in list order within a frame: one run when the samples lie packed, else one run of the
// sample width per sample. Each run is consumer(pointer, length).
template <class Consumer>
void visit_sample_bytes(const PcmSlice& slice, std::optional<std::span<const std::uint64_t>> list,
                        Consumer&& consumer) {
  const std::uint64_t width = sample_width(slice);
  bool identity = true;
  if (list) {
    identity = list->size() == slice.channels;
    for (std::size_t i = 0; identity && i < list->size(); ++i) identity = (*list)[i] == i;
  }
  const std::uint8_t* base = slice.sample_bytes.data();
  if (identity && slice.base_offset == 0 && slice.channel_stride == width &&
      slice.frame_stride == slice.channels * width) {
    consumer(base + slice.first_frame * slice.frame_stride, slice.frames * slice.frame_stride);
    return;
  }
  const std::uint64_t n = list ? list->size() : slice.channels;
  for (std::uint64_t f = 0; f < slice.frames; ++f) {
    const std::uint8_t* frame =
        base + slice.base_offset + (f + slice.first_frame) * slice.frame_stride;
    for (std::uint64_t k = 0; k < n; ++k)
      consumer(frame + (list ? (*list)[k] : k) * slice.channel_stride, width);
  }
}

// Feeds one slice to the meter. False (meter untouched) when the reader has no channels or
// another count than the meter, or when the meter refuses frames. A slice without frames
// changes nothing. The feed stage of timings counts every call.
bool feed_meter(AnalysisMeter& meter, const PcmSampleReader16& reader,
                rtc::OwnerStageTimings* timings = nullptr);
bool feed_meter(AnalysisMeter& meter, const PcmSampleReader24& reader,
                rtc::OwnerStageTimings* timings = nullptr);
bool feed_meter(AnalysisMeter& meter, const SelectedChannelReader16& reader,
                rtc::OwnerStageTimings* timings = nullptr);
bool feed_meter(AnalysisMeter& meter, const SelectedChannelReader24& reader,
                rtc::OwnerStageTimings* timings = nullptr);

}  // namespace audio_monitor
