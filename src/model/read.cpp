// Source declaration rules of the status model. Every failure is one fixed sentence; the
// order of the checks decides which one a declaration with several faults gets.
#include "model/read.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "common/display_label.hpp"
#include "common/error.hpp"
#include "common/ids.hpp"
#include "config/sdp.hpp"
#include "config/sdp_lines.hpp"
#include "logger/local_selected_addition.hpp"

namespace model {

namespace {

constexpr std::string_view kAm824NeedsL24 = "AM824 input requires normalized L24 PCM format";
constexpr std::string_view kAm824Contradicts = "AM824 input encoding contradicts analysis metadata";
constexpr std::string_view kLayoutMismatch =
    "declared loudness layout must match decoded PCM channel count";
constexpr std::string_view kEpochRange = "SSRC learning epoch exceeds exact JSON integer range";
constexpr std::string_view kAutoNeedsZero = "SSRC auto-learning requires numeric placeholder zero";
constexpr std::string_view kBadSourceId =
    "source ID must contain 1..64 ASCII letters, digits, _ or -";
constexpr std::string_view kBadLabel =
    "source label must be 1..128 bytes with no control characters";
constexpr std::string_view kPcmChannels =
    "PCM profile supports 1 through 64 L16/L24 channels; use explicit analysis metadata for other "
    "formats";
constexpr std::string_view kAm824Profile =
    "AM824 requires 4/6/48 frames, an even channel count in 2..64 and at most 1440 wire payload "
    "bytes";
constexpr std::string_view kPcmProfile =
    "PCM requires supported native rate/fixed frames within 1440 payload bytes (legacy 48 "
    "kHz/64-frame exception); analysis uses canonical placeholders";
constexpr std::string_view kAnalysisChannels =
    "analysis requires an explicit channel count in 1..256 for capacity accounting";
constexpr std::string_view kAdvertisedPositive =
    "advertised packet time must be finite and positive";
constexpr std::string_view kAdvertisedContradicts =
    "advertised packet time contradicts configured PCM packetization";
constexpr std::string_view kRedundancyNeedsPcm = "redundancy requires a supported PCM profile";
constexpr std::string_view kLegsCollide = "redundant legs must have distinct receive bindings";
constexpr std::string_view kSdpTooLarge = "SDP exceeds 16 KiB";
constexpr std::string_view kRegistryNeedsMulticast =
    "read-only NMOS discovery requires a multicast SDP";
constexpr std::string_view kRegistryContradicts = "SDP contradicts registry audio metadata";

constexpr std::string_view kAnalysisEncoding = "analysis encoding must be a 1..64 byte ASCII token";
constexpr std::string_view kAnalysisClockRate = "analysis clock rate must be positive when known";
constexpr std::string_view kAnalysisPacketTime =
    "analysis packet time must be finite and positive when known";
constexpr std::string_view kAnalysisReason =
    "analysis reason must be 1..512 bytes; at most 32 findings allowed";
constexpr std::string_view kAnalysisFindings =
    "analysis findings require unique 1..64 byte codes and 1..512 byte messages";
constexpr std::string_view kAnalysisDeclarations =
    "analysis declarations must be 1..256 bytes without controls";

constexpr std::string_view kPrivilegedPort = "unprivileged RTP port must be >=1024";
constexpr std::string_view kPayloadType =
    "RTP payload type must be 96..127 for PCM or 0..127 for analysis";
constexpr std::string_view kReceiveAddress = "invalid receive address";
constexpr std::string_view kSourceIpUnicast = "source IP must be unicast";
constexpr std::string_view kInterfaceName = "invalid media interface name";

constexpr std::size_t kMaxSdpBytes = 16384;
constexpr std::uint64_t kExactJsonIntegerLimit = 1ull << 53;
constexpr double kSnapTolerance = 0.000001;

constexpr std::array<std::uint32_t, 5> kFrames44100And48000{6, 12, 24, 48, 64};
constexpr std::array<std::uint32_t, 5> kFrames96000{8, 12, 24, 48, 96};
constexpr std::array<std::uint32_t, 5> kAnalysisPlaceholderFrames{6, 12, 24, 48, 64};

using common::text_failure;

template <std::size_t N>
bool contains(const std::array<std::uint32_t, N>& values, std::uint32_t v) {
  for (std::uint32_t x : values)
    if (x == v) return true;
  return false;
}

const std::array<std::uint32_t, 5>* fixed_frames_of(std::uint32_t rate) {
  if (rate == 44100 || rate == 48000) return &kFrames44100And48000;
  if (rate == 96000) return &kFrames96000;
  return nullptr;
}

bool finite_positive(double v) {
  return std::isfinite(v) && v > 0.0;
}

bool is_finding_code(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool is_interface_name(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool text_without_controls(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && !common::has_control_chars(text);
}

bool is_multicast(config::Ipv4Address a) {
  return a.octets[0] >= 224 && a.octets[0] <= 239;
}
bool is_unspecified(config::Ipv4Address a) {
  return a.octets == std::array<std::uint8_t, 4>{};
}
bool is_broadcast(config::Ipv4Address a) {
  return a.octets == std::array<std::uint8_t, 4>{255, 255, 255, 255};
}

}  // namespace

std::optional<std::uint32_t> frames_for_packet_time(std::string_view encoding, std::uint32_t rate,
                                                    double t) {
  if (encoding == "AM824") {
    // Exact comparisons of the parsed value: AM824 senders label their packet times.
    struct Label {
      std::uint32_t rate;
      double time;
      std::uint32_t frames;
    };
    static constexpr std::array<Label, 9> kLabels{{{48000, 1.0, 48},
                                                   {48000, 0.12, 6},
                                                   {48000, 0.08, 4},
                                                   {96000, 1.0, 96},
                                                   {96000, 0.12, 12},
                                                   {96000, 0.08, 8},
                                                   {44100, 1.09, 48},
                                                   {44100, 0.14, 6},
                                                   {44100, 0.09, 4}}};
    for (const Label& l : kLabels)
      if (l.rate == rate && l.time == t) return l.frames;
    return std::nullopt;
  }
  if (rate == 48000 && (t == 1.33 || t == 1.333 || std::fabs(t - 4.0 / 3.0) <= kSnapTolerance))
    return 64;
  const double y = t * static_cast<double>(rate) / 1000.0;
  if ((encoding == "L16" || encoding == "L24") && (rate == 44100 || rate == 96000)) {
    for (std::uint32_t f : *fixed_frames_of(rate))
      if (std::fabs(y - static_cast<double>(f)) <= kSnapTolerance) return f;
    return std::nullopt;
  }
  if (!std::isfinite(y) || y != std::floor(y) || y < 1.0 || y > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(y);
}

std::optional<std::uint32_t> sdp_frames_for_packet_time(std::string_view encoding,
                                                        bool accept_am824, std::uint32_t rate,
                                                        double packet_time_ms) {
  if (encoding == "AM824" && !accept_am824) encoding = "L16";
  return frames_for_packet_time(encoding, rate, packet_time_ms);
}

bool pcm_profile_supported(std::uint32_t rate, std::uint64_t channels, std::uint32_t frames,
                           bool l24) {
  if (channels < 1 || channels > 64) return false;
  const auto* fixed = fixed_frames_of(rate);
  if (fixed == nullptr || !contains(*fixed, frames)) return false;
  if (rate == 48000 && frames == 64) return channels <= 8;
  return channels * frames * (l24 ? 3u : 2u) <= 1440;
}

std::expected<void, std::string> validate_analysis_metadata(const config::AnalysisConfig& a) {
  if (!config::is_token_text(a.encoding, 64)) return text_failure(kAnalysisEncoding);
  if (a.clock_rate && *a.clock_rate == 0) return text_failure(kAnalysisClockRate);
  if (a.packet_time_ms && !finite_positive(*a.packet_time_ms))
    return text_failure(kAnalysisPacketTime);
  if (!text_without_controls(a.reason, 512) || a.findings.size() > 32)
    return text_failure(kAnalysisReason);
  // At most 32 findings: the quadratic uniqueness test is bounded.
  for (std::size_t i = 0; i < a.findings.size(); ++i) {
    const auto& f = a.findings[i];
    if (!is_finding_code(f.code) || !text_without_controls(f.message, 512))
      return text_failure(kAnalysisFindings);
    for (std::size_t j = 0; j < i; ++j)
      if (a.findings[j].code == f.code) return text_failure(kAnalysisFindings);
  }
  for (const auto* text : {&a.reference_clock, &a.media_clock, &a.channel_order}) {
    if (*text && !text_without_controls(**text, 256)) return text_failure(kAnalysisDeclarations);
  }
  return {};
}

std::expected<void, std::string> check_transport_leg(
    config::Ipv4Address address, std::uint16_t port, std::uint8_t payload_type, bool pcm,
    const std::optional<config::Ipv4Address>& source_ip, std::string_view media_interface) {
  if (port < 1024) return text_failure(kPrivilegedPort);
  if (payload_type >= 128 || (pcm && payload_type < 96)) return text_failure(kPayloadType);
  if (is_unspecified(address) || is_broadcast(address)) return text_failure(kReceiveAddress);
  if (source_ip &&
      (is_multicast(*source_ip) || is_unspecified(*source_ip) || is_broadcast(*source_ip)))
    return text_failure(kSourceIpUnicast);
  if (!is_interface_name(media_interface)) return text_failure(kInterfaceName);
  return {};
}

std::expected<void, std::string> validate_source_config(const config::SourceConfig& s) {
  const bool pcm = !s.analysis.has_value();
  const bool am824 = s.input_encoding == config::InputEncoding::Am824;

  if (auto r = logger::validate_programmes(s.programmes, s.channels, pcm); !r) return r;
  if (am824) {
    if (s.format != config::PcmFormat::L24) return text_failure(kAm824NeedsL24);
    if (!pcm && s.analysis->encoding != "AM824") return text_failure(kAm824Contradicts);
  }
  if (s.loudness_layout &&
      (!pcm || s.channels != common::channel_layout_channel_count(*s.loudness_layout)))
    return text_failure(kLayoutMismatch);
  if (s.ssrc_epoch >= kExactJsonIntegerLimit) return text_failure(kEpochRange);
  if (s.ssrc_auto && s.ssrc != 0) return text_failure(kAutoNeedsZero);
  if (s.source_id.empty() || s.source_id.size() > 64 ||
      common::has_non_identifier_char(s.source_id))
    return text_failure(kBadSourceId);
  if (!text_without_controls(s.label, 128)) return text_failure(kBadLabel);

  std::uint32_t rate = s.sample_rate;
  if (pcm) {
    if (s.channels < 1 || s.channels > 64) return text_failure(kPcmChannels);
    if (am824) {
      if (s.sample_rate != 48000 || s.channels % 2 != 0 || s.channels < 2 ||
          (s.samples_per_packet != 4 && s.samples_per_packet != 6 && s.samples_per_packet != 48) ||
          s.channels * s.samples_per_packet > 360)
        return text_failure(kAm824Profile);
      rate = 48000;
    } else if (!pcm_profile_supported(s.sample_rate, s.channels, s.samples_per_packet,
                                      s.format == config::PcmFormat::L24)) {
      return text_failure(kPcmProfile);
    }
  } else {
    if (s.channels < 1 || s.channels > 256) return text_failure(kAnalysisChannels);
    if (auto r = validate_analysis_metadata(*s.analysis); !r) return r;
    if (s.sample_rate != 48000 || !contains(kAnalysisPlaceholderFrames, s.samples_per_packet))
      return text_failure(kPcmProfile);
  }

  if (s.advertised_packet_time_ms) {
    if (!finite_positive(*s.advertised_packet_time_ms)) return text_failure(kAdvertisedPositive);
    if (pcm) {
      const std::string_view name =
          am824 ? "AM824" : (s.format == config::PcmFormat::L24 ? "L24" : "L16");
      const auto frames = frames_for_packet_time(name, rate, *s.advertised_packet_time_ms);
      if (!frames || *frames != s.samples_per_packet) return text_failure(kAdvertisedContradicts);
    }
  }

  if (auto r = check_transport_leg(s.address, s.port, s.payload_type, pcm, s.source_ip,
                                   s.media_interface);
      !r)
    return r;
  if (s.leg_b) {
    if (!pcm) return text_failure(kRedundancyNeedsPcm);
    const config::TransportLeg& b = *s.leg_b;
    if (auto r = check_transport_leg(b.address, b.port, s.payload_type, true, b.source_ip,
                                     b.media_interface);
        !r)
      return r;
    if (b.address == s.address && b.port == s.port &&
        (!is_multicast(s.address) || b.media_interface == s.media_interface))
      return text_failure(kLegsCollide);
  }
  if (s.original_sdp && s.original_sdp->size() > kMaxSdpBytes) return text_failure(kSdpTooLarge);
  return {};
}

std::expected<config::SourceConfig, std::string> source_from_registry_sdp(
    const nmos::SenderFacts& sender, std::string_view sdp, std::string_view source_id,
    std::string_view label, std::string_view media_interface, std::uint32_t ssrc) {
  if (!sender.sdp_obtained) return std::unexpected(sender.failure.value_or(std::string()));
  auto read = config::parse_source_sdp_default(source_id, label, sdp, ssrc, media_interface);
  if (!read) return read;
  const config::SourceConfig& s = *read;
  if (!is_multicast(s.address)) return text_failure(kRegistryNeedsMulticast);

  bool agrees = s.channels == sender.channels;
  std::string_view encoding;
  if (!s.analysis) {
    agrees = agrees && sender.sample_rate == s.sample_rate;
    encoding = s.input_encoding == config::InputEncoding::Am824 ? "AM824"
               : s.format == config::PcmFormat::L24             ? "L24"
                                                                : "L16";
  } else {
    // An analysis source whose clock rate the SDP left unknown agrees only with a registry
    // that does not claim one either.
    agrees = agrees && sender.sample_rate == s.analysis->clock_rate;
    encoding = s.analysis->encoding;
  }
  agrees = agrees && sender.encoding && *sender.encoding == encoding;
  if (!agrees) return text_failure(kRegistryContradicts);
  return read;
}

std::expected<config::SourceConfig, std::string> nmos_sender_source(
    const nmos::NmosStream& stream, std::string_view sdp, std::string_view source_id,
    std::string_view label, std::uint32_t ssrc, std::string_view media_interface) {
  if (!stream.compatible) return std::unexpected(stream.reason.value_or(std::string()));
  nmos::SenderFacts facts;
  facts.sdp_obtained = true;
  // Rates beyond 32 bits are never compatible, so the narrowing never meets one.
  if (stream.sample_rate) facts.sample_rate = static_cast<std::uint32_t>(*stream.sample_rate);
  facts.encoding = stream.format;
  facts.channels = stream.channels;
  return source_from_registry_sdp(facts, sdp, source_id, label, media_interface, ssrc);
}

}  // namespace model
