// The PTP packet observer's observation record: one for the whole capture ("global") and one per
// observed peer, with the capture scope, the normaliser's damage counters, the coverage of the
// last interval, the engine's parse and message counters and the two findings (wire mapping and
// pairing). The observer fills and checks the records; the status documents show them. The
// observer's own writers here append the peer members and the findings to a value-tree object.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ptp {

inline constexpr std::string_view kPacketSchemaV1 = "tolvane.ptp_packets.v1";
inline constexpr std::string_view kPacketSchemaV2 = "tolvane.ptp_packets.v2";

struct ObservationScope {
  std::string transport;  // "ethernet_ipv4_udp" or "darwin_ipv4_multicast_udp"
  std::uint64_t network_namespace_id = 0;
  std::uint64_t interface_generation = 0;
  std::uint32_t ifindex = 0;
  std::string interface_name;
  std::optional<std::uint16_t> vlan_id;
};

struct ObservationNormalizer {
  std::uint64_t out_of_scope = 0;
  std::uint64_t non_ptp = 0;
  std::uint64_t malformed = 0;
  std::uint64_t truncated = 0;
  std::uint64_t incomplete_unknown = 0;
  std::uint64_t unsupported = 0;
  std::uint64_t open_interval_damage = 0;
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
};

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
  // The peer's members (the global record carries its own values).
  std::uint8_t domain = 0;
  std::uint8_t transport_specific = 0;
  std::string source_port_identity;
  std::uint8_t direction = 0;
  std::uint8_t family = 0;
  std::uint8_t destination_kind = 0;
  std::string destination_address;
  std::uint64_t one_step_syncs = 0;
  std::uint64_t matched_pairs = 0;
  std::uint64_t unknown_pairs = 0;
  std::uint64_t expired_pairs = 0;
  std::uint64_t conflicting_pairs = 0;
  std::uint64_t grandmaster_changes = 0;
  std::optional<std::string> grandmaster_identity;
  ObservationCondition pairing;
};

// Puts {"rule", "basis", "profile", "status", "reason", "evidence_flags", "value_kind" (numbers),
// "alarm_active", "observed", "expected_min", "expected_max", "window_start_ns",
// "window_end_ns" (decimal texts)} under `name` into the object.
void put_check_field(nlohmann::json& object, std::string_view name,
                     const ObservationCondition& condition);

// Appends the members from "domain" to "pairing" to the object.
void write_observation_tail(const PtpPacketObservation& observation, nlohmann::json& object);

}  // namespace ptp
