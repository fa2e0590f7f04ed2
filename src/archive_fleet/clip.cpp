// Clip descriptions. The frame count travels as text inside the selection; it is read here
// with the canonical rule so that "007" and "7" never describe the same clip.
#include "archive_fleet/clip.hpp"

#include <nlohmann/json.hpp>

#include "common/counters.hpp"

namespace archive_fleet {

namespace {

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<std::uint64_t> clip_frame_count(const logger::ClipInfo& clip) {
  if (!clip.selection.is_object()) return std::nullopt;
  auto it = clip.selection.find("frames");
  if (it == clip.selection.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (!common::is_canonical_positive_decimal(text)) return std::nullopt;
  return common::parse_canonical_counter(text);
}

bool check_clip_description(const logger::ClipInfo& clip) {
  const bool rate_ok =
      clip.sample_rate == 44100 || clip.sample_rate == 48000 || clip.sample_rate == 96000;
  const auto frames = clip_frame_count(clip);
  if (clip.schema_version != 1 || !rate_ok || clip.channels < 1 || clip.channels > 64 ||
      !is_lower_hex_digest(clip.sha256) || !frames)
    return false;
  // The byte count is the file the other fields imply: header, data and its pad byte.
  const std::uint64_t width = clip.format == store::PcmSampleFormat::L24 ? 3 : 2;
  std::uint64_t data = 0;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(*frames, clip.channels * width, &data) ||
      __builtin_add_overflow(data, 44 + (data & 1), &total))
    return false;
  return total == clip.bytes;
}

}  // namespace archive_fleet
