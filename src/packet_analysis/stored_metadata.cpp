// The check of a source's stored runtime metadata before it is trusted again. Each part is a
// list of plain conditions; the first that does not hold fails the part.
#include "packet_analysis/stored_metadata.hpp"

#include <charconv>
#include <string_view>

namespace packet_analysis {

namespace {

bool stored_is_aes3_source(const config::SourceConfig& source) {
  return source.input_encoding == config::InputEncoding::Am824;
}

std::optional<std::uint8_t> stored_hex_byte(std::string_view block, std::size_t index) {
  std::uint8_t value = 0;
  const char* first = block.data() + 2 * index;
  const auto [end, ec] = std::from_chars(first, first + 2, value, 16);
  if (ec != std::errc{} || end != first + 2) return std::nullopt;
  return value;
}

bool stored_channel_status_block(std::string_view block) {
  if (block.size() != 48) return false;
  for (char c : block)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The stored verdict must be the one the block and the computed value give.
bool stored_crcc_agrees(const Aes3Channel& c) {
  const std::string& block = *c.last_complete_channel_status;
  const std::uint8_t byte0 = *stored_hex_byte(block, 0);
  const std::uint8_t byte23 = *stored_hex_byte(block, 23);
  const bool professional = (byte0 & 1) != 0;
  const auto& computed = c.crcc_computed;
  switch (c.crcc_state) {
    case CrccState::NotProfessional:
      return !professional && !computed;
    case CrccState::UnavailableZero:
      return professional && byte23 == 0 && computed.has_value();
    case CrccState::Match:
      return professional && byte23 != 0 && computed && *computed == byte23;
    case CrccState::Mismatch:
      return professional && byte23 != 0 && computed && *computed != byte23;
    case CrccState::Incomplete:
    case CrccState::Invalid:
      return false;
  }
  return false;
}

bool stored_channel_valid(const StoredAes3Channel& stored, std::uint64_t number,
                          bool standard_declared) {
  const Aes3Channel& c = stored.channel;
  if (c.channel != number) return false;
  if (c.professional.has_value() != c.synchronized) return false;
  if (!c.synchronized && c.state != Aes3ChannelState::Unknown) return false;
  if (!c.last_raw_subframe && (c.synchronized || c.last_complete_channel_status)) return false;
  if (c.last_complete_channel_status &&
      !stored_channel_status_block(*c.last_complete_channel_status))
    return false;
  if (!standard_declared) return !stored.status_crcc;
  if (c.last_complete_channel_status)
    return c.synchronized && stored.status_crcc && stored_crcc_agrees(c);
  const CrccState expected =
      c.last_raw_subframe && !c.synchronized ? CrccState::Invalid : CrccState::Incomplete;
  return stored.status_crcc && !c.crcc_computed && c.crcc_state == expected;
}

bool stored_lane_valid(const BurstHeaderLane& lane) {
  for (const std::string* counter :
       {&lane.headers, &lane.rejected, &lane.interrupted, &lane.changes, &lane.ambiguities,
        &lane.start_frame, &lane.suppressed})
    if (!common::parse_canonical_counter(*counter)) return false;
  return true;
}

bool stored_reads_as_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

bool stored_aes3_valid(const StoredAes3Observation& a, const config::SourceConfig& source) {
  if (!stored_is_aes3_source(source) || a.declared_status_scope != kDeclaredStatusScope ||
      a.refused ||
      (a.channel_status_standard && *a.channel_status_standard != kChannelStatusStandard))
    return false;
  if (a.channels.size() != source.channels) return false;
  if (!a.burst_headers) {
    if (a.format_code > 18) return false;
  } else {
    const BurstHeaders& b = *a.burst_headers;
    const std::uint64_t channels = source.channels;
    if (b.basis != kBurstHeaderBasis || b.scope != kBurstHeaderScope || b.epoch.empty() ||
        b.epoch.size() > 20 || !common::parse_canonical_counter(b.epoch) || channels % 2 != 0 ||
        channels < 2 || channels > 64 || b.lanes.size() != channels * 3 / 2 ||
        !stored_reads_as_number(b.observed_frames) || a.format_code >= 19)
      return false;
    for (const BurstHeaderLane& lane : b.lanes)
      if (!stored_lane_valid(lane)) return false;
  }
  const bool standard = a.channel_status_standard.has_value();
  for (std::size_t i = 0; i < a.channels.size(); ++i)
    if (!stored_channel_valid(a.channels[i], i + 1, standard)) return false;
  return true;
}

bool stored_ssrc_valid(const StoredSsrcLearning& s, const config::SourceConfig& source) {
  const StoredSsrcMode configured =
      source.ssrc_auto ? StoredSsrcMode::Automatic : StoredSsrcMode::Fixed;
  if (source.ssrc_auto && s.mode != StoredSsrcMode::Automatic) return false;
  if (s.mode != StoredSsrcMode::None && s.mode != configured) return false;
  switch (s.mode) {
    case StoredSsrcMode::None:
      return !s.recorded_ssrc && !s.relearn_requested;
    case StoredSsrcMode::Automatic:
      return !s.recorded_ssrc;
    case StoredSsrcMode::Fixed:
      return s.recorded_ssrc == source.ssrc && !s.relearn_requested;
  }
  return false;
}

// The counters, observation times and generation against each other, now and the source.
bool stored_packet_analysis_valid(const StoredPacketAnalysis& p, const config::SourceConfig& source,
                                  std::uint64_t stream_generation, std::uint64_t now_ns) {
  if (stored_is_aes3_source(source)) {
    if (p.mode != kDecodeActiveMode || p.unsupported_reason) return false;
  } else if (p.mode != kAnalysisOnlyMode || p.unsupported_reason != kUnsupportedProfileReason) {
    return false;
  }
  if (p.well_formed_packets > p.datagrams) return false;
  if (p.first_observed_ns.has_value() != p.last_observed_ns.has_value()) return false;
  if (p.first_observed_ns.has_value() != (p.datagrams > 0)) return false;
  if (p.first_observed_ns &&
      (*p.first_observed_ns > *p.last_observed_ns || *p.last_observed_ns > now_ns))
    return false;
  return p.stream_generation <= stream_generation;
}

}  // namespace

std::expected<void, std::string_view> check_stored_metadata(const StoredSourceMetadata& metadata,
                                                            const config::SourceConfig& source,
                                                            std::uint64_t stream_generation,
                                                            std::uint64_t now_ns) {
  if (metadata.aes3 && !stored_aes3_valid(*metadata.aes3, source))
    return std::unexpected(kInvalidAes3Metadata);
  if (!stored_ssrc_valid(metadata.ssrc, source))
    return std::unexpected(kInvalidSsrcLearningMetadata);
  if (!stored_packet_analysis_valid(metadata.packet_analysis, source, stream_generation, now_ns))
    return std::unexpected(kInvalidPacketAnalysisMetadata);
  return {};
}

}  // namespace packet_analysis
