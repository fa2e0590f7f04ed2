// The packet agreement view: bytes per sample from the encoding, frames per packet from the
// declaration (the SDP's packet time, or the declared frames), an observation at most 1 s old
// whose stream identity matches, then the two comparisons.
#include "packet_analysis/view.hpp"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/read.hpp"

namespace packet_analysis {
namespace {

constexpr std::string_view kPacketViewBasis =
    "agreement with declared fixed packetization; not conformance";
constexpr std::string_view kUnsupportedPacketization =
    "Unknown encoding/format parameters or unsupported fixed packetization";
constexpr std::string_view kUndeclaredPacketTime =
    "RTP clock rate or fixed packet time is undeclared";
constexpr std::string_view kNoRecentObservation = "No recent matching RTP observation";
constexpr std::string_view kPayloadObserved = "Latest matching RTP payload bytes";
constexpr std::string_view kNoPayloadObservation = "No payload length observation";
constexpr std::string_view kForwardPair =
    "Forward same-identity RTP pair; sequence gaps and timestamp wrap accounted for";
constexpr std::string_view kNoForwardPair =
    "No current forward same-identity RTP pair; duplicate/reordered packets provide no new step "
    "evidence";
constexpr std::uint64_t kObservationMaxAgeNs = 1'000'000'000;

nlohmann::json view_metric(std::string_view status, std::string_view reason) {
  return {{"status", status}, {"expected", nullptr}, {"observed", nullptr}, {"reason", reason}};
}

nlohmann::json view_both(std::string_view status, std::string_view reason) {
  return {{"basis", kPacketViewBasis},
          {"payload_length", view_metric(status, reason)},
          {"timestamp_step", view_metric(status, reason)}};
}

std::string_view view_encoding_name(const config::SourceConfig& source) {
  if (source.input_encoding == config::InputEncoding::Am824) return "AM824";
  return source.format == config::PcmFormat::L24 ? "L24" : "L16";
}

bool view_observation_usable(const config::SourceConfig& source, const PacketAnalysis* r,
                             std::uint64_t now) {
  if (r == nullptr || !r->last_observed_ns || *r->last_observed_ns > now ||
      now - *r->last_observed_ns > kObservationMaxAgeNs || r->well_formed_packets == 0)
    return false;
  if (source.ssrc_auto)
    return r->observed_ssrc && r->learned_ssrc && *r->observed_ssrc == *r->learned_ssrc;
  return r->observed_ssrc && *r->observed_ssrc == source.ssrc;
}

}  // namespace

nlohmann::json build_packet_analysis_view(const config::SourceConfig& source,
                                          const PacketAnalysis* record, std::uint64_t now_ns) {
  const std::string_view encoding = view_encoding_name(source);
  const std::uint64_t bytes_per_sample = encoding == "AM824" ? 4 : encoding == "L24" ? 3 : 2;
  std::uint64_t frames = source.samples_per_packet;
  if (source.original_sdp) {
    if (source.sample_rate == 0 || !source.advertised_packet_time_ms)
      return view_both("unknown", kUndeclaredPacketTime);
    const std::optional<std::uint32_t> derived = model::frames_for_packet_time(
        encoding, source.sample_rate, *source.advertised_packet_time_ms);
    if (!derived) return view_both("unsupported", kUnsupportedPacketization);
    frames = *derived;
  }
  if (!view_observation_usable(source, record, now_ns))
    return view_both("unknown", kNoRecentObservation);

  nlohmann::json payload = view_metric("unknown", kNoPayloadObservation);
  if (record->observed_payload_bytes) {
    const std::uint64_t expected = source.channels * frames * bytes_per_sample;
    const std::uint64_t observed = *record->observed_payload_bytes;
    payload = {{"status", expected == observed ? "consistent" : "mismatch"},
               {"expected", expected},
               {"observed", observed},
               {"reason", kPayloadObserved}};
  }
  nlohmann::json step = view_metric("unknown", kNoForwardPair);
  if (record->timestamp_check_available && record->observed_sequence_delta &&
      record->observed_timestamp_delta) {
    const auto delta = static_cast<std::int16_t>(*record->observed_sequence_delta);
    if (delta > 0) {
      const std::uint64_t expected = frames * static_cast<std::uint64_t>(delta);
      const std::uint64_t observed = *record->observed_timestamp_delta;
      step = {{"status", expected == observed ? "consistent" : "mismatch"},
              {"expected", expected},
              {"observed", observed},
              {"reason", kForwardPair},
              {"sequence_delta", delta}};
    }
  }
  return {{"basis", kPacketViewBasis}, {"payload_length", payload}, {"timestamp_step", step}};
}

}  // namespace packet_analysis
