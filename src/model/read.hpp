// The status model's reading of source declarations: whether one declaration is acceptable to
// the status model and the capture path behind it, and the rules it is built from that other
// modules use on their own (packet time to frames, the PCM profile, the analysis metadata and
// the transport leg rules), and the reading of an NMOS sender's SDP held against its registry
// entry. Pure functions of their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/source.hpp"
#include "nmos/sender.hpp"
#include "nmos/sender_facts.hpp"

namespace model {

// The frames per packet of a packet time in milliseconds at a clock rate for an encoding name
// ("AM824", "L24", "L16" or any other); none when the packet time gives no frame count. AM824
// takes only its exact packet-time labels; L16 and L24 at 44100 and 96000 Hz snap to the fixed
// values of the rate; 48000 Hz maps 1.33, 1.333 and 4/3 ms to 64 frames.
std::optional<std::uint32_t> frames_for_packet_time(std::string_view encoding, std::uint32_t rate,
                                                    double packet_time_ms);

// As frames_for_packet_time for the encoding an SDP announces; "AM824" is taken as "L16" when
// the source is not set for AM824 input.
std::optional<std::uint32_t> sdp_frames_for_packet_time(std::string_view encoding,
                                                        bool accept_am824, std::uint32_t rate,
                                                        double packet_time_ms);

// Whether the decoder takes PCM at this rate, channel count and frames per packet within 1440
// payload bytes (the legacy 48 kHz/64-frame exception allows up to 8 channels of any width).
bool pcm_profile_supported(std::uint32_t rate, std::uint64_t channels, std::uint32_t frames,
                           bool l24);

// The rules of an analysis declaration alone; the first failing rule's sentence.
std::expected<void, std::string> validate_analysis_metadata(const config::AnalysisConfig& analysis);

// The rules of one receive leg; `pcm` tells whether the source is decoded PCM.
std::expected<void, std::string> check_transport_leg(
    config::Ipv4Address address, std::uint16_t port, std::uint8_t payload_type, bool pcm,
    const std::optional<config::Ipv4Address>& source_ip, std::string_view media_interface);

// Whether one source declaration is acceptable; the first failing rule's sentence. Changes
// nothing.
std::expected<void, std::string> validate_source_config(const config::SourceConfig& source);

// The source an NMOS sender's SDP declares, held against what the registry says of the sender:
// the SDP must have been obtained, read into a valid declaration, name a multicast group and
// agree with the registry's channel count, sample rate and encoding.
std::expected<config::SourceConfig, std::string> source_from_registry_sdp(
    const nmos::SenderFacts& sender, std::string_view sdp, std::string_view source_id,
    std::string_view label, std::string_view media_interface, std::uint32_t ssrc);

// The source a discovered NMOS stream's SDP declares under the given identity: the stream's own
// reason when the registry metadata already made it incompatible (empty when it has none),
// otherwise the reading against the registry's channel count, sample rate and encoding.
std::expected<config::SourceConfig, std::string> nmos_sender_source(
    const nmos::NmosStream& stream, std::string_view sdp, std::string_view source_id,
    std::string_view label, std::uint32_t ssrc, std::string_view media_interface);

}  // namespace model
