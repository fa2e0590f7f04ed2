// Producer identities. The canonical text uses the normalised identifier, so a producer_run_id
// spelled with dashes or upper-case digits is a different producer and is refused.
#include "model/producer.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace model {
namespace {

constexpr std::string_view kInvalidAnalysisIdentity = "invalid software analysis identity";
constexpr std::string_view kInvalidCodecProvenance = "invalid software codec provenance";
constexpr std::string_view kInvalidProducerIdentity = "invalid software producer identity";
constexpr std::string_view kInvalidCaptureProducer = "invalid capture producer identity";
constexpr std::string_view kSamplePositionBasis = "relative_decoded_pcm_frames";
constexpr std::string_view kObservationSemantics = "local_observation_not_source_clock";
constexpr std::size_t kMaxCaptureIdentityBytes = 128;
constexpr std::uint8_t kSoftwareKind3MediaTag = 2;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 32 hexadecimal digits, or 36 characters with dashes at 8, 13, 18 and 23.
bool is_uuid_text(std::string_view id) {
  if (id.size() == 32) {
    for (char c : id)
      if (!is_hex_digit(c)) return false;
    return true;
  }
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? id[i] != '-' : !is_hex_digit(id[i])) return false;
  }
  return true;
}

bool all_zero_or_dash(std::string_view id) {
  return id.find_first_not_of("0-") == std::string_view::npos;
}

bool mp3_media_supported(const store::Mp3Identity& mp3) {
  return (mp3.rate == 44100 || mp3.rate == 48000) && (mp3.channels == 1 || mp3.channels == 2);
}

// No code point below U+0020 or from U+007F to U+009F, and valid UTF-8.
bool printable_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Decoded d = common::decode_utf8_at(text, at);
    if (!d.ok()) return false;
    if (d.code_point < 0x20 || (d.code_point >= 0x7f && d.code_point <= 0x9f)) return false;
    at += d.length;
  }
  return true;
}

}  // namespace

std::string normalize_identifier(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string software_producer_text(const store::MediaIdentity& media, std::string_view source_id,
                                   std::uint64_t source_revision, std::uint64_t fetch_epoch) {
  const std::string id = normalize_identifier(source_id);
  if (const auto* mp3 = std::get_if<store::Mp3Identity>(&media.variant))
    return fmt::format("software:radio:{}:{}:{}:mp3:{}:{}", id, source_revision, fetch_epoch,
                       mp3->rate, mp3->channels);
  return fmt::format("software:radio:{}:{}:{}:{}", id, source_revision, fetch_epoch,
                     std::get<store::OggOpusIdentity>(media.variant).serial);
}

std::expected<SoftwareAnalysisIdentity, std::string> validate_software_analysis_identity(
    std::string_view source_id, std::uint64_t source_revision, std::uint64_t fetch_epoch,
    const store::MediaIdentity& media) {
  const auto* mp3 = std::get_if<store::Mp3Identity>(&media.variant);
  if (!is_uuid_text(source_id) || all_zero_or_dash(source_id) || source_revision == 0 ||
      fetch_epoch == 0 || (mp3 && !mp3_media_supported(*mp3)))
    return std::unexpected(std::string(kInvalidAnalysisIdentity));
  return SoftwareAnalysisIdentity{
      .source_id = std::string(source_id),
      .producer_run_id = software_producer_text(media, source_id, source_revision, fetch_epoch),
      .media = media,
      .source_revision = source_revision,
      .fetch_epoch = fetch_epoch};
}

std::expected<void, std::string> validate_software_producer(const store::SoftwareProducer& p,
                                                            std::string_view source_id) {
  const store::Mp3Identity* mp3 =
      p.media ? std::get_if<store::Mp3Identity>(&p.media->variant) : nullptr;
  const bool ogg = p.ogg_serial && !p.media;
  const bool mp3_only = !p.ogg_serial && mp3 && mp3_media_supported(*mp3);
  if (!ogg && !mp3_only) return std::unexpected(std::string(kInvalidCodecProvenance));

  const std::string id = normalize_identifier(source_id);
  const bool id_ok = id.size() == 32 &&
                     id.find_first_not_of("0123456789abcdef") == std::string::npos &&
                     id.find_first_not_of('0') != std::string::npos;
  const store::MediaIdentity media =
      ogg ? store::MediaIdentity{store::OggOpusIdentity{*p.ogg_serial}}
          : store::MediaIdentity{*mp3};
  if (!id_ok || p.source_revision == 0 || p.fetch_epoch == 0 ||
      p.producer_run_id !=
          software_producer_text(media, source_id, p.source_revision, p.fetch_epoch) ||
      p.sample_position_basis != kSamplePositionBasis ||
      p.observation_semantics != kObservationSemantics)
    return std::unexpected(std::string(kInvalidProducerIdentity));
  return {};
}

std::expected<std::variant<CapturedProducer, const store::SoftwareProducer*>, std::string>
validate_capture_producer(const ManifestProducer& m) {
  const auto refuse = [] { return std::unexpected(std::string(kInvalidCaptureProducer)); };
  if (!m.software) {
    const bool captured_kind = m.kind == 1 || m.kind == 2 || m.kind == 5 || m.kind == 6;
    if (!captured_kind || m.identity.empty() || m.identity.size() > kMaxCaptureIdentityBytes ||
        !printable_utf8(m.identity))
      return refuse();
    return CapturedProducer{m.identity, m.companion};
  }
  if (m.kind != 3 && m.kind != 4) return refuse();
  if (!m.identity.empty() || m.software_binding != m.software_binding_echo) return refuse();
  const bool mp3_tag = m.media_tag == kSoftwareKind3MediaTag;
  if ((m.kind == 3) != mp3_tag) return refuse();
  if (auto valid = validate_software_producer(*m.software, m.source_id); !valid)
    return std::unexpected(std::move(valid.error()));
  return &*m.software;
}

}  // namespace model
