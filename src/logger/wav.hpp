// Recorder WAV segments: the canonical 44-byte RIFF/WAVE header (never RF64, no other chunk),
// the expected prefix of a segment's media file derived from its manifest, the byte-for-byte
// check of an opened media file against it, and the check of a small complete WAV clip. The
// header is a pure function of width, channels, frames and rate, which every check relies on.
// Pure functions, except the two that read from a caller's descriptor; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "logger/records.hpp"
#include "logger/recovery.hpp"

namespace logger {

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::size_t kMaxClipBytes = 4194304;

inline constexpr std::string_view kPcmDataFitsRiffChunk = "PCM data fits a RIFF chunk";
inline constexpr std::string_view kPcmFitsRiffFile = "PCM fits a RIFF file";
inline constexpr std::string_view kWavHeaderMismatch = "WAV header mismatch";
inline constexpr std::string_view kRawHeaderMismatch = "raw container header mismatch";
inline constexpr std::string_view kRadioHeaderMismatch = "original radio extent header mismatch";
inline constexpr std::string_view kRadioMediaUnavailable = "original radio media unavailable";

using WavHeader = std::array<std::uint8_t, kWavHeaderBytes>;

// The 44 header bytes for sample width W (2 or 3), C channels, F frames at rate R. The
// arguments are the caller's checked values; a rate, channel count or width outside the
// accepted ones, or a size beyond RIFF, gives the broken invariant's text instead.
std::expected<WavHeader, std::string_view> build_wav_header(std::uint32_t width,
                                                            std::uint32_t channels,
                                                            std::uint64_t frames,
                                                            std::uint32_t rate);
// W = 3 for L24, else 2.
std::expected<WavHeader, std::string_view> build_wav_header_for_format(bool l24,
                                                                       std::uint32_t channels,
                                                                       std::uint64_t frames,
                                                                       std::uint32_t rate);

enum class SegmentMediaKind : std::uint8_t { Pcm, RawAm824, OriginalRadio };

// What a segment's media file must begin with, derived from its manifest.
struct MediaPrefixExpectation {
  SegmentMediaKind kind = SegmentMediaKind::Pcm;
  std::array<std::uint8_t, 64> header{};
  std::size_t header_length = 0;   // 44 for PCM, 64 otherwise
  std::uint64_t media_bytes = 0;   // the manifest's "bytes"
  std::uint64_t frames = 0;        // PCM frames, or wire frames; 0 for radio
  std::uint64_t record_total = 0;  // raw: data + event records
  bool record_total_valid = true;  // false when that sum overflowed
  std::string source_id;
  std::string sha256;
};

// The expected prefix of the manifest's media file; parse_segment_manifest's errors unchanged.
common::IoResult<MediaPrefixExpectation> expected_media_prefix(
    std::span<const std::uint8_t> manifest, std::string_view segment_id);
// The expectation of an already parsed manifest.
common::IoResult<MediaPrefixExpectation> media_prefix_of(const ParsedSegmentManifest& manifest);

// Reads exactly 44 (PCM) or 64 (raw) bytes from the file's current position and compares
// them with the manifest's header: kWavHeaderMismatch or kRawHeaderMismatch (invalid data);
// a short file or a read failure is the read error.
common::IoResult<void> verify_container_header(const ParsedSegmentManifest& manifest, int fd);

// The reading state of a verified radio extent.
struct RadioExtentReading {
  common::Sha256 digest;
  std::uint64_t position = 0;
};
// The radio extent format is not built: always kRadioMediaUnavailable (kind unsupported).
common::IoResult<RadioExtentReading> open_verified_radio_extent(std::string_view manifest,
                                                                std::string_view segment_id,
                                                                int fd);

// True when the body is NOT a valid clip of the description (checks in a fixed order: the
// description, the size, the frame count, the header, the pad byte, the digest).
bool verify_wav_clip(const ClipInfo& clip, std::span<const std::uint8_t> body);

}  // namespace logger
