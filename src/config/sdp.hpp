// Source declarations made from the session description (SDP) of one received audio stream:
// one single-payload RTP/AVP audio section over IPv4, or two grouped as a redundant DUP pair,
// with source filters and clock declarations. A stream the decoder cannot take is still
// declared, analysis-only, with findings that say why. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/source.hpp"

namespace config {

inline constexpr std::size_t kMaxSourceSdpBytes = 16384;

// The declaration of the stream an SDP describes, or the first failing rule's sentence.
// `ssrc` is the source identity the caller expects (every "a=ssrc:" line must name it);
// `accept_am824` lets "AM824" select the AM824 decoder; `extended_rates` puts PCM at 44100 and
// 96000 Hz inside the decoder profile. The caller owns the result; nothing else is touched.
std::expected<SourceConfig, std::string> parse_source_sdp(std::string_view source_id,
                                                          std::string_view label,
                                                          std::string_view sdp, std::uint32_t ssrc,
                                                          std::string_view media_interface,
                                                          bool accept_am824, bool extended_rates);

// parse_source_sdp with AM824 and the extended rates accepted: what every creator of a source
// from an SDP uses.
std::expected<SourceConfig, std::string> parse_source_sdp_default(std::string_view source_id,
                                                                  std::string_view label,
                                                                  std::string_view sdp,
                                                                  std::uint32_t ssrc,
                                                                  std::string_view media_interface);

}  // namespace config
