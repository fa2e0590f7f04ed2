// SDP-bound validation of source declarations. The re-parse infers the parser's modes from the
// stored declaration, so a declaration made under narrower modes reproduces its own findings.
#include "config/sdp_binding.hpp"

#include <optional>
#include <utility>

#include "clock_reference/declarations.hpp"
#include "common/error.hpp"
#include "config/sdp.hpp"
#include "config/sdp_lines.hpp"
#include "model/read.hpp"

namespace config {

namespace {

constexpr std::string_view kScopesExceedLegs =
    "Clock media scopes exceed configured transport legs";
constexpr std::string_view kClockContradictsSdp = "Clock metadata contradicts original SDP";
constexpr std::string_view kAutoContradictsSsrc =
    "SSRC auto-learning contradicts an explicit SDP SSRC";
constexpr std::string_view kSdpContradictsIdentity =
    "original SDP contradicts configured receive identity";

// The finding a parse with only 48000 Hz inside the profile leaves; its presence means the
// declaration was made with the extended rates off.
constexpr std::string_view kClockRateCode = "unsupported_clock_rate";
constexpr std::string_view kClockRate48kMessage =
    "The PCM decoder supports only a declared 48000 Hz RTP clock; this is a decoder limit, not a "
    "compliance verdict.";

using common::text_failure;

bool leg_b_equals(const std::optional<TransportLeg>& a, const std::optional<TransportLeg>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || transport_leg_equals(*a, *b);
}

// What an SDP cannot carry, taken over from the stored declaration.
void adopt_stored_binding(SourceConfig& reparsed, const SourceConfig& stored) {
  reparsed.ssrc_epoch = stored.ssrc_epoch;
  if (reparsed.leg_b && stored.leg_b)
    reparsed.leg_b->media_interface = stored.leg_b->media_interface;
}

}  // namespace

bool source_transport_equals(const SourceConfig& a, const SourceConfig& b) {
  if (!(a.address == b.address) || a.port != b.port || a.payload_type != b.payload_type ||
      a.ssrc != b.ssrc || a.ssrc_auto != b.ssrc_auto || a.ssrc_epoch != b.ssrc_epoch ||
      a.source_ip != b.source_ip || a.media_interface != b.media_interface ||
      !leg_b_equals(a.leg_b, b.leg_b) || a.channels != b.channels || a.format != b.format ||
      a.input_encoding != b.input_encoding || a.samples_per_packet != b.samples_per_packet ||
      a.sample_rate != b.sample_rate)
    return false;
  if (a.analysis.has_value() != b.analysis.has_value()) return false;
  return !a.analysis || analysis_config_equals(*a.analysis, *b.analysis);
}

bool reparse_matches_declaration(const std::expected<SourceConfig, std::string>& reparsed,
                                 const SourceConfig& stored) {
  if (!reparsed) return false;
  SourceConfig candidate = *reparsed;
  adopt_stored_binding(candidate, stored);
  return source_transport_equals(stored, candidate);
}

StrippedSdp strip_ssrc_clock_attributes(std::string_view sdp) {
  StrippedSdp result;
  bool first = true;
  while (true) {
    const std::size_t lf = sdp.find('\n');
    const std::string_view line = sdp.substr(0, lf);
    if (!first) result.text.push_back('\n');
    first = false;

    const std::string_view trimmed = trim_white_space(line);
    bool cut = false;
    if (trimmed.starts_with("a=ssrc:")) {
      const std::string_view after = trimmed.substr(7);
      const std::size_t gap = find_white_space(after);
      if (gap != std::string_view::npos) {
        const std::string_view attribute = trim_white_space_start(after.substr(gap));
        if (attribute.starts_with("ts-refclk:") || attribute.starts_with("mediaclk:")) {
          result.text.append("a=ssrc:");
          result.text.append(after.substr(0, gap));
          cut = true;
          result.changed = true;
        }
      }
    }
    if (!cut) result.text.append(line);

    if (lf == std::string_view::npos) break;
    sdp.remove_prefix(lf + 1);
  }
  return result;
}

std::expected<void, std::string> validate_source_clock_metadata(const SourceConfig& source) {
  if (auto r = model::validate_source_config(source); !r) return r;

  if (source.clock_declarations) {
    const clock_metadata::Metadata& declared = *source.clock_declarations;
    if (auto r = clock_reference::validate_clock_declarations(declared); !r) return r;
    const std::size_t legs = source.leg_b ? 2 : 1;
    if (declared.media.size() > legs) return text_failure(kScopesExceedLegs);
    if (!source.original_sdp) return {};
    auto parsed = clock_reference::parse_sdp_clock_declarations(*source.original_sdp);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!(*parsed == declared)) return text_failure(kClockContradictsSdp);
  }
  if (!source.original_sdp) return {};

  const bool am824_analysis = source.analysis && source.analysis->encoding == "AM824" &&
                              source.input_encoding != InputEncoding::Am824;
  bool only_48k = false;
  if (source.analysis) {
    for (const AnalysisFinding& f : source.analysis->findings)
      if (f.code == kClockRateCode && f.message == kClockRate48kMessage) only_48k = true;
  }
  const bool accept_am824 = !am824_analysis;
  const bool extended_rates = !only_48k;

  auto reparsed =
      parse_source_sdp(source.source_id, source.label, *source.original_sdp, source.ssrc,
                       source.media_interface, accept_am824, extended_rates);
  if (!reparsed) return std::unexpected(std::move(reparsed.error()));
  adopt_stored_binding(*reparsed, source);
  if (source.ssrc_auto) {
    for (std::string_view line : split_trimmed_lines(*source.original_sdp))
      if (line.size() > 6 && line.starts_with("a=ssrc:")) return text_failure(kAutoContradictsSsrc);
    reparsed->ssrc_auto = true;
  }
  if (source_transport_equals(source, *reparsed)) return {};

  if (source.analysis) {
    const StrippedSdp stripped = strip_ssrc_clock_attributes(*source.original_sdp);
    if (stripped.changed) {
      const auto again =
          parse_source_sdp(source.source_id, source.label, stripped.text, source.ssrc,
                           source.media_interface, accept_am824, extended_rates);
      if (reparse_matches_declaration(again, source)) return {};
    }
  }
  return text_failure(kSdpContradictsIdentity);
}

}  // namespace config
