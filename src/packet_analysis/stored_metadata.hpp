// The check of a source's runtime metadata as it is read back from storage: its AES3
// observation, SSRC learning and packet-analysis parts must agree with the source's
// configuration (and with each other) before anything relies on them. The check only reads;
// a failure's text goes to the caller, which refuses the stored metadata.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/source.hpp"
#include "packet_analysis/record.hpp"

namespace packet_analysis {

inline constexpr std::string_view kInvalidAes3Metadata = "invalid AES3 observation metadata";
inline constexpr std::string_view kInvalidPacketAnalysisMetadata =
    "invalid packet analysis metadata";
inline constexpr std::string_view kInvalidSsrcLearningMetadata = "invalid SSRC learning metadata";

inline constexpr std::string_view kDeclaredStatusScope = "declared_status_pcm_subset";
inline constexpr std::string_view kChannelStatusStandard = "ebu_tech_3250_2004";
inline constexpr std::string_view kBurstHeaderBasis = "smpte_st337_2015_st338_2016";
inline constexpr std::string_view kBurstHeaderScope =
    "transmitted_header_declaration_not_payload_validation";
inline constexpr std::string_view kAnalysisOnlyMode = "analysis_only";
inline constexpr std::string_view kDecodeActiveMode = "decode_active";
inline constexpr std::string_view kUnsupportedProfileReason = "unsupported_profile";

// One stored channel record; `status_crcc` tells whether its CRCC verdict was stored at all.
struct StoredAes3Channel {
  Aes3Channel channel;
  bool status_crcc = false;
};

struct StoredAes3Observation {
  std::string declared_status_scope;
  bool refused = false;
  std::optional<std::string> channel_status_standard;
  std::uint32_t format_code = 0;
  std::vector<StoredAes3Channel> channels;
  std::optional<BurstHeaders> burst_headers;
};

enum class StoredSsrcMode : std::uint8_t { None, Fixed, Automatic };

struct StoredSsrcLearning {
  StoredSsrcMode mode = StoredSsrcMode::None;
  std::optional<std::uint32_t> recorded_ssrc;
  // Set when automatic learning was asked to start over; meaningless in the other modes.
  bool relearn_requested = false;
};

struct StoredPacketAnalysis {
  std::string mode;
  std::optional<std::string> unsupported_reason;
  std::uint64_t datagrams = 0;
  std::uint64_t well_formed_packets = 0;
  std::optional<std::uint64_t> first_observed_ns;  // monotonic
  std::optional<std::uint64_t> last_observed_ns;   // monotonic
  std::uint64_t stream_generation = 0;
};

struct StoredSourceMetadata {
  StoredPacketAnalysis packet_analysis;
  StoredSsrcLearning ssrc;
  std::optional<StoredAes3Observation> aes3;
};

// The parts checked in order (AES3, SSRC learning, packet analysis), the first failure's text.
// `stream_generation` is the source's current stream generation; `now_ns` monotonic.
std::expected<void, std::string_view> check_stored_metadata(const StoredSourceMetadata& metadata,
                                                            const config::SourceConfig& source,
                                                            std::uint64_t stream_generation,
                                                            std::uint64_t now_ns);

}  // namespace packet_analysis
