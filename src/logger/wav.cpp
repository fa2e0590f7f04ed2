// WAV headers and media prefix checks. Integers are written little-endian one byte at a time;
// sizes are computed in 64 bits with overflow checks before they are narrowed to RIFF's 32.
#include "logger/wav.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "archive_fleet/clip.hpp"

namespace logger {

namespace {

void put_le(std::uint8_t* at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool wav_rate_valid(std::uint32_t rate) {
  return rate == 44100 || rate == 48000 || rate == 96000;
}

// Reads exactly n bytes; an early end of file is an UnexpectedEof error.
common::IoResult<void> read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::io_failure(common::IoError::last_os_error());
    }
    if (got == 0)
      return common::io_failure(common::IoError::of_kind(common::IoErrorKind::UnexpectedEof));
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

std::expected<WavHeader, std::string_view> build_wav_header(std::uint32_t width,
                                                            std::uint32_t channels,
                                                            std::uint64_t frames,
                                                            std::uint32_t rate) {
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  if ((width != 2 && width != 3) || channels < 1 || channels > 64 || !wav_rate_valid(rate))
    return std::unexpected(kPcmDataFitsRiffChunk);
  std::uint64_t data = 0;
  if (__builtin_mul_overflow(frames, std::uint64_t{channels} * width, &data) || data > kU32Max)
    return std::unexpected(kPcmDataFitsRiffChunk);
  const std::uint64_t riff = 36 + data + (data & 1);
  if (riff > kU32Max) return std::unexpected(kPcmFitsRiffFile);

  WavHeader h{};
  std::memcpy(&h[0], "RIFF", 4);
  put_le(&h[4], riff, 4);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_le(&h[16], 16, 4);
  put_le(&h[20], 1, 2);
  put_le(&h[22], channels, 2);
  put_le(&h[24], rate, 4);
  put_le(&h[28], std::uint64_t{rate} * channels * width, 4);
  put_le(&h[32], std::uint64_t{channels} * width, 2);
  put_le(&h[34], 8 * width, 2);
  std::memcpy(&h[36], "data", 4);
  put_le(&h[40], data, 4);
  return h;
}

std::expected<WavHeader, std::string_view> build_wav_header_for_format(bool l24,
                                                                       std::uint32_t channels,
                                                                       std::uint64_t frames,
                                                                       std::uint32_t rate) {
  return build_wav_header(l24 ? 3 : 2, channels, frames, rate);
}

common::IoResult<MediaPrefixExpectation> media_prefix_of(const ParsedSegmentManifest& manifest) {
  MediaPrefixExpectation e;
  if (const auto* pcm = std::get_if<SegmentManifest>(&manifest)) {
    if (pcm->channels > 64 || pcm->sample_rate > std::numeric_limits<std::uint32_t>::max())
      return common::io_failure(common::invalid_data_error(kPcmDataFitsRiffChunk));
    auto header = build_wav_header_for_format(
        pcm->format == store::PcmSampleFormat::L24, static_cast<std::uint32_t>(pcm->channels),
        pcm->frames, static_cast<std::uint32_t>(pcm->sample_rate));
    if (!header) return common::io_failure(common::invalid_data_error(header.error()));
    e.kind = SegmentMediaKind::Pcm;
    std::memcpy(e.header.data(), header->data(), kWavHeaderBytes);
    e.header_length = kWavHeaderBytes;
    e.media_bytes = pcm->bytes;
    e.frames = pcm->frames;
    e.source_id = pcm->source_id;
    e.sha256 = pcm->sha256;
    return e;
  }
  const auto& raw = std::get<RawSegmentManifest>(manifest);
  e.kind = SegmentMediaKind::RawAm824;
  e.header =
      build_raw_container_header({raw.physical_channels, raw.capture_generation, raw.raw_epoch});
  e.header_length = kRawHeaderBytes;
  e.media_bytes = raw.bytes;
  e.frames = raw.wire_frames;
  e.record_total_valid =
      !__builtin_add_overflow(raw.data_records, raw.event_records, &e.record_total);
  e.source_id = raw.source_id;
  e.sha256 = raw.sha256;
  return e;
}

common::IoResult<MediaPrefixExpectation> expected_media_prefix(
    std::span<const std::uint8_t> manifest, std::string_view segment_id) {
  auto parsed = parse_segment_manifest(manifest, segment_id);
  if (!parsed) return common::io_failure(std::move(parsed.error()));
  return media_prefix_of(*parsed);
}

common::IoResult<void> verify_container_header(const ParsedSegmentManifest& manifest, int fd) {
  auto expected = media_prefix_of(manifest);
  if (!expected) return common::io_failure(std::move(expected.error()));
  std::array<std::uint8_t, 64> found{};
  if (auto read = read_exact(fd, found.data(), expected->header_length); !read) return read;
  if (std::memcmp(found.data(), expected->header.data(), expected->header_length) == 0) return {};
  return common::io_failure(common::invalid_data_error(
      expected->kind == SegmentMediaKind::Pcm ? kWavHeaderMismatch : kRawHeaderMismatch));
}

common::IoResult<RadioExtentReading> open_verified_radio_extent(std::string_view, std::string_view,
                                                                int) {
  return common::io_failure(
      common::IoError(common::IoErrorKind::Unsupported, std::string(kRadioMediaUnavailable)));
}

bool verify_wav_clip(const ClipInfo& clip, std::span<const std::uint8_t> body) {
  // 1. The description, and the size bound whatever the description says.
  if (!archive_fleet::check_clip_description(clip) || body.size() > kMaxClipBytes) return true;
  // 2. The declared length is the body's.
  if (clip.bytes != body.size() || body.size() < kWavHeaderBytes) return true;
  // 3. A positive frame count.
  const auto frames = archive_fleet::clip_frame_count(clip);
  if (!frames) return true;
  // 4. The header the description implies.
  const bool l24 = clip.format == store::PcmSampleFormat::L24;
  auto header = build_wav_header_for_format(l24, clip.channels, *frames, clip.sample_rate);
  if (!header || std::memcmp(header->data(), body.data(), kWavHeaderBytes) != 0) return true;
  // 5. An odd data size ends in a zero pad byte.
  const std::uint64_t data = *frames * clip.channels * (l24 ? 3 : 2);
  if ((data & 1) != 0 && body.back() != 0) return true;
  // 6. The digest of the whole body.
  return common::sha256_hex(body) != clip.sha256;
}

}  // namespace logger
