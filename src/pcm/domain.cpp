// Domain and context validity. Texts are decoded code point by code point, so a control
// character of the C1 range written as two bytes is found as surely as an ASCII one.
#include "pcm/domain.hpp"

#include <string_view>

#include "common/ids.hpp"
#include "common/utf8.hpp"

namespace pcm {
namespace {

constexpr std::size_t kMaxDomainSourceBytes = 256;
constexpr std::size_t kMaxDomainEngineRunBytes = 128;
constexpr std::uint16_t kMaxDomainChannels = 64;
constexpr std::uint8_t kMaxDomainPayloadType = 127;

bool is_control_code_point(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_domain_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Decoded d = common::decode_utf8_at(text, at);
    if (!d.ok() || is_control_code_point(d.code_point)) return false;
    at += d.length;
  }
  return true;
}

}  // namespace

bool is_pcm_sample_rate(std::uint32_t rate) {
  return rate == 44100 || rate == 48000 || rate == 96000;
}

bool is_valid_domain(const PcmDomain& d) {
  if (!is_domain_text(d.source_id, kMaxDomainSourceBytes) ||
      !is_domain_text(d.engine_run, kMaxDomainEngineRunBytes) || d.pcm_epoch == 0 ||
      !is_pcm_sample_rate(d.sample_rate) || d.channels < 1 || d.channels > kMaxDomainChannels)
    return false;
  if (!d.coordinates) return true;
  const model::SourceTicks& t = *d.coordinates;
  return common::is_nonzero_lower_hex_32(t.binding_id) && t.declaration_revision != 0 &&
         t.timing_epoch != 0 && t.payload_type <= kMaxDomainPayloadType;
}

bool is_invalid_alignment(const PcmContext& c) {
  if (!is_valid_domain(c.domain)) return true;
  if (c.source_ticks.start >= c.source_ticks.end) return true;
  if (!c.domain.coordinates) return true;  // a context is tied to source ticks
  if (!common::is_nonzero_lower_hex_64(c.context_sha256) ||
      !common::is_nonzero_lower_hex_64(c.manifest_sha256) ||
      !common::is_nonzero_lower_hex_64(c.wav_sha256))
    return true;
  std::uint64_t frames_to_end = 0;
  std::uint64_t bytes_to_end = 0;
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(c.file_frame_offset, c.source_ticks.end - c.source_ticks.start,
                             &frames_to_end) ||
      __builtin_mul_overflow(frames_to_end, bytes_per_frame(c.domain), &bytes_to_end) ||
      __builtin_add_overflow(kWavHeaderBytes, bytes_to_end, &needed))
    return true;
  return c.original_container_bytes < needed;
}

}  // namespace pcm
