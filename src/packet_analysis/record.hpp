// The capture engine's packet analysis record of one native source (datagram counts, the SSRC
// it declared and learned, the last packet's payload type, SSRC, length and steps) with the
// AES3 observation of an AM824 source, and their JSON form as the source status document
// shows it. Plain values that the capture side hands over; any thread may write them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace packet_analysis {

// One SMPTE ST 337 burst-header lane, its fourteen fields in their order.
struct BurstHeaderLane {
  std::uint8_t state = 0;
  std::string headers;
  std::string rejected;
  std::string interrupted;
  std::string changes;
  std::string ambiguities;
  std::string start_frame;
  std::uint8_t width = 0;
  std::uint32_t pc = 0;
  std::uint32_t declared_payload_bits = 0;
  std::uint32_t extended = 0;
  std::uint32_t pf = 0;
  std::uint8_t flags = 0;
  std::string suppressed;
};

struct BurstHeaders {
  std::uint32_t schema = 1;
  std::string basis;
  std::string scope;
  std::string epoch;            // canonical decimal text
  std::string observed_frames;  // canonical decimal text
  std::vector<BurstHeaderLane> lanes;
};

// The channel-status CRCC verdicts, written by their names.
enum class CrccState : std::uint8_t {
  Incomplete,
  Invalid,
  NotProfessional,
  UnavailableZero,
  Match,
  Mismatch,
};
enum class Aes3ChannelState : std::uint8_t { Unknown, Pcm, NonPcm, Unsupported };

// One AES3 channel (a subframe position of the pair) as its status word describes it.
struct Aes3Channel {
  std::uint64_t channel = 0;  // one-based
  bool synchronized = false;
  Aes3ChannelState state = Aes3ChannelState::Unknown;
  std::optional<bool> professional;
  std::optional<std::uint32_t> last_raw_subframe;
  std::optional<std::string> last_complete_channel_status;  // 48 lower-case hex digits
  CrccState crcc_state = CrccState::Incomplete;
  std::optional<std::uint8_t> crcc_computed;
};

struct Aes3Observation {
  std::string scope;
  bool raw_recording_supported = false;
  bool status_crc_checked = false;
  std::optional<std::string> status_crcc_basis;
  std::uint32_t pending_frames = 0;
  std::vector<Aes3Channel> channels;
  std::optional<BurstHeaders> burst_headers;
};

struct PacketAnalysis {
  std::uint64_t datagrams = 0;
  std::uint64_t well_formed_packets = 0;
  std::optional<std::uint32_t> declared_ssrc;
  std::optional<std::uint32_t> learned_ssrc;
  bool ssrc_auto = false;
  std::string mode;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> last_observed_ns;
  std::optional<std::uint8_t> observed_payload_type;
  std::optional<std::uint32_t> observed_ssrc;
  std::optional<std::uint32_t> observed_payload_bytes;
  bool timestamp_check_available = false;
  std::optional<std::uint32_t> expected_timestamp_step;
  std::optional<std::uint32_t> observed_timestamp_delta;
  std::optional<std::uint16_t> observed_sequence_delta;
  std::optional<Aes3Observation> aes3;
};

// The record as an object value (members then in ascending byte order): every field, absent
// ones as null, and "aes3" only when the record holds an AES3 observation.
nlohmann::json packet_analysis_to_value(const PacketAnalysis& record);

// Adds the AES3 channel members to the "aes3" object: "channels", one object per channel.
void write_observation_fields(nlohmann::json& aes3, const Aes3Observation& observation);

// Adds "lanes" to a burst-header object: one array of the fourteen fields per lane.
void write_burst_header_lanes(nlohmann::json& burst_headers,
                              std::span<const BurstHeaderLane> lanes);

}  // namespace packet_analysis
