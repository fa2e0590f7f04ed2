// The PTP packet document: one for the whole capture session ("global") and one per observed
// peer, with the capture scope, the normaliser's damage counters, the coverage of the last
// interval, the engine's parse and message counters, the wire-mapping finding and, for a peer,
// its three message streams. The capture owner fills and checks the documents before it
// publishes them; the status documents show them. Writers here give value trees.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ptp {

inline constexpr std::string_view kPacketSchemaV1 = "tolvane.ptp_packets.v1";
inline constexpr std::string_view kPacketSchemaV2 = "tolvane.ptp_packets.v2";

inline constexpr std::string_view kTransportEthernet = "ethernet_ipv4_udp";
inline constexpr std::string_view kTransportMulticastUdp = "darwin_ipv4_multicast_udp";

struct ObservationScope {
  std::string transport;  // "ethernet_ipv4_udp" or "darwin_ipv4_multicast_udp"
  std::uint64_t network_namespace_id = 0;
  std::uint64_t interface_generation = 0;
  std::uint32_t ifindex = 0;
  std::string interface_name;
  std::optional<std::uint16_t> vlan_id;

  bool operator==(const ObservationScope&) const = default;
};

struct ObservationNormalizer {
  std::uint64_t out_of_scope = 0;
  std::uint64_t non_ptp = 0;
  std::uint64_t malformed = 0;
  std::uint64_t truncated = 0;
  std::uint64_t incomplete_unknown = 0;
  std::uint64_t unsupported = 0;
  std::uint64_t open_interval_damage = 0;

  bool operator==(const ObservationNormalizer&) const = default;
};

struct ObservationCoverage {
  bool closed = false;
  std::uint64_t interval_start_ns = 0;
  std::uint64_t interval_end_ns = 0;
  std::uint8_t activity = 0;
  bool selected_filter_complete = false;
  bool drop_count_known = false;
  std::uint64_t capture_drops = 0;
  std::uint64_t capture_truncations = 0;
  std::uint64_t adapter_queue_losses = 0;
  std::uint64_t normalization_damage = 0;
  bool complete = false;

  bool operator==(const ObservationCoverage&) const = default;
};

// A finding of one rule over a window of the observation ("wire_mapping", "pairing").
struct ObservationCondition {
  std::uint8_t rule = 0;
  std::uint8_t basis = 0;
  std::uint8_t profile = 0;
  std::uint8_t status = 0;
  std::uint8_t reason = 0;
  std::uint8_t evidence_flags = 0;
  std::uint8_t value_kind = 0;
  bool alarm_active = false;
  std::uint64_t observed = 0;
  std::uint64_t expected_min = 0;
  std::uint64_t expected_max = 0;
  std::uint64_t window_start_ns = 0;
  std::uint64_t window_end_ns = 0;

  bool operator==(const ObservationCondition&) const = default;
};

// A capture timestamp of a packet, where the capture gives one.
struct CaptureTimestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::uint8_t timescale = 0;  // 0 unknown, 1 UTC, 2 TAI, 3 monotonic
  std::uint64_t clock_base_id = 0;
  std::uint64_t generation = 0;
  std::uint8_t source = 1;  // 1 kernel software, 2 hardware, 3 replay
  std::uint32_t resolution_ns = 0;
  std::optional<std::uint64_t> uncertainty_ns;

  bool operator==(const CaptureTimestamp&) const = default;
};

struct AnnounceFacts {
  std::int16_t current_utc_offset = 0;
  std::uint8_t grandmaster_priority1 = 0;
  std::uint8_t grandmaster_clock_class = 0;
  std::uint8_t grandmaster_clock_accuracy = 0;
  std::uint8_t grandmaster_priority2 = 0;
  std::uint16_t grandmaster_offset_scaled_log_variance = 0;
  std::string grandmaster_identity;  // 16 lower-case hexadecimal digits
  std::uint16_t steps_removed = 0;
  std::uint8_t time_source = 0;

  bool operator==(const AnnounceFacts&) const = default;
};

// The facts of a stream's last accepted message.
struct PacketFact {
  std::uint64_t observation_ns = 0;
  std::optional<CaptureTimestamp> capture;
  std::uint32_t message_type = 0;
  std::uint32_t version = 0;
  std::uint32_t minor_version = 0;
  std::uint8_t domain = 0;
  std::uint8_t transport_specific = 0;
  std::uint16_t message_length = 0;
  std::uint16_t flags = 0;
  std::uint16_t sequence_id = 0;
  std::int8_t log_message_interval = 0;
  std::uint8_t control_field = 0;
  std::string source_port_identity;  // 20 lower-case hexadecimal digits
  std::int64_t correction_scaled_ns = 0;
  std::uint64_t origin_seconds = 0;
  std::uint32_t origin_nanoseconds = 0;
  std::optional<AnnounceFacts> announce;
  std::uint8_t sequence_status = 0;
  std::uint8_t pairing_status = 0;
  std::vector<std::array<std::uint16_t, 2>> tlvs;  // [tlvType, lengthField], at most 16

  bool operator==(const PacketFact&) const = default;
};

// One message stream of a peer: 0 Sync, 1 Follow_Up, 2 Announce.
struct PacketStream {
  std::uint64_t packets = 0;
  std::uint64_t unique_packets = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t late_packets = 0;
  std::uint64_t ambiguous_sequences = 0;
  std::uint64_t observed_sequence_gaps = 0;
  std::uint64_t late_gap_fills = 0;
  std::uint64_t interarrival_count = 0;
  std::uint64_t interarrival_min_ns = 0;
  std::uint64_t interarrival_max_ns = 0;
  std::uint64_t interarrival_sum_ns = 0;
  std::uint64_t interarrival_mean_ns = 0;
  std::uint64_t pending_interarrival_count = 0;
  std::uint64_t clock_chain_breaks = 0;
  std::uint64_t first_observation_ns = 0;
  std::uint64_t last_observation_ns = 0;
  bool observed = false;
  bool mean_available = false;
  std::optional<CaptureTimestamp> last_unique_capture;
  ObservationCondition silence;
  ObservationCondition cadence;
  std::optional<PacketFact> last_accepted_packet;

  bool operator==(const PacketStream&) const = default;
};

// The peer of a per-peer document: its key, its three streams and its pair and grandmaster
// counters.
struct PacketPeer {
  std::uint8_t domain = 0;
  std::uint8_t transport_specific = 0;
  std::string source_port_identity;  // 20 lower-case hexadecimal digits
  std::uint8_t direction = 0;
  std::uint8_t family = 0;
  std::uint8_t destination_kind = 0;
  std::string destination_address;  // 8 hexadecimal digits, network order
  std::array<PacketStream, 3> streams;
  std::uint64_t one_step_syncs = 0;
  std::uint64_t matched_pairs = 0;
  std::uint64_t unknown_pairs = 0;
  std::uint64_t expired_pairs = 0;
  std::uint64_t conflicting_pairs = 0;
  std::uint64_t grandmaster_changes = 0;
  std::optional<std::string> grandmaster_identity;
  ObservationCondition pairing;

  bool operator==(const PacketPeer&) const = default;
};

// One packet document: the global view of a capture session, or the view of one peer slot.
struct PtpPacketObservation {
  std::string schema;
  std::uint64_t context_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t observation_clock_id = 0;
  std::uint64_t observation_generation = 0;
  std::uint64_t observation_ns = 0;
  std::uint64_t sequence = 0;
  std::uint64_t delivery_drops = 0;
  bool adapter_counters_saturated = false;
  ObservationScope scope;
  ObservationNormalizer normalizer;
  ObservationCoverage coverage;
  std::optional<std::uint32_t> peer_slot;
  std::uint32_t peer_count = 0;
  bool sdk_counters_saturated = false;
  std::array<std::uint64_t, 8> parse_counts{};
  std::array<std::uint64_t, 16> message_counts{};
  std::uint64_t peer_capacity_rejections = 0;
  std::uint64_t pair_capacity_rejections = 0;
  std::uint64_t pair_uncertainty_overflows = 0;
  std::uint64_t pair_uncertainty_records = 0;
  std::uint64_t event_drops = 0;
  std::uint64_t capture_drops = 0;
  std::uint64_t capture_truncations = 0;
  std::uint64_t adapter_queue_losses = 0;
  std::uint64_t unknown_coverage_intervals = 0;
  std::uint64_t pending_pairs = 0;
  ObservationCondition wire_mapping;
  std::optional<PacketPeer> peer;  // present exactly for a per-peer document

  bool operator==(const PtpPacketObservation&) const = default;
};

// Puts {"rule", "basis", "profile", "status", "reason", "evidence_flags", "value_kind" (numbers),
// "alarm_active", "observed", "expected_min", "expected_max", "window_start_ns",
// "window_end_ns" (decimal texts)} under `name` into the object.
void put_check_field(nlohmann::json& object, std::string_view name,
                     const ObservationCondition& condition);

// The value of "peer": {"domain", ..., "streams", ..., "pairing"}.
nlohmann::json write_packet_peer(const PacketPeer& peer);
// One stream record with its facts.
nlohmann::json write_packet_stream(const PacketStream& stream);
// A packet fact with its Announce facts and capture timestamp.
nlohmann::json write_packet_fact(const PacketFact& fact);
nlohmann::json write_capture_timestamp(const CaptureTimestamp& timestamp);
// Sets the member "uncertainty_ns" of a time value being built: a known uncertainty as its
// decimal string, an unknown one as null.
void write_uncertainty_ns(nlohmann::json& object, const std::optional<std::uint64_t>& uncertainty);

// The scope rules: the transport's namespace, generation, VLAN and index, and the interface
// name (1 to 15 of A-Z, a-z, 0-9, "_", ".", ":", "-").
bool check_capture_scope(const ObservationScope& scope);
// A finding of the expected rule and profile whose codes are in range and whose window lies
// within the document's observation time.
bool check_finding(const ObservationCondition& finding, std::uint8_t rule, std::uint8_t profile,
                   std::uint64_t observation_ns);
// Every rule a packet document must satisfy before it is published or shown.
bool check_packet_document(const PtpPacketObservation& document);

}  // namespace ptp
