// PTP packet documents as values. The document's own members are written here; the peer, its
// streams and the findings by the writers beside the record.
#include "status/ptp_observation.hpp"

#include <nlohmann/json.hpp>

#include "common/counters.hpp"

namespace status {

namespace {

using common::decimal_u64_string_value;

template <std::size_t N>
nlohmann::json counter_array(const std::array<std::uint64_t, N>& counts) {
  nlohmann::json array = nlohmann::json::array();
  for (std::uint64_t value : counts) push_counter_string(array, value);
  return array;
}

}  // namespace

void push_counter_string(nlohmann::json& array, std::uint64_t value) {
  array.push_back(decimal_u64_string_value(value));
}

nlohmann::json write_parse_counts(const std::array<std::uint64_t, 8>& counts) {
  return counter_array(counts);
}

nlohmann::json write_message_counts(const std::array<std::uint64_t, 16>& counts) {
  return counter_array(counts);
}

nlohmann::json write_observation_scope(const ptp::ObservationScope& scope) {
  nlohmann::json object = nlohmann::json::object();
  object["transport"] = scope.transport;
  object["network_namespace_id"] = decimal_u64_string_value(scope.network_namespace_id);
  object["interface_generation"] = decimal_u64_string_value(scope.interface_generation);
  object["ifindex"] = scope.ifindex;
  object["interface_name"] = scope.interface_name;
  object["vlan_id"] = scope.vlan_id ? nlohmann::json(*scope.vlan_id) : nlohmann::json(nullptr);
  return object;
}

nlohmann::json write_observation_normalizer(const ptp::ObservationNormalizer& n) {
  nlohmann::json object = nlohmann::json::object();
  object["out_of_scope"] = decimal_u64_string_value(n.out_of_scope);
  object["non_ptp"] = decimal_u64_string_value(n.non_ptp);
  object["malformed"] = decimal_u64_string_value(n.malformed);
  object["truncated"] = decimal_u64_string_value(n.truncated);
  object["incomplete_unknown"] = decimal_u64_string_value(n.incomplete_unknown);
  object["unsupported"] = decimal_u64_string_value(n.unsupported);
  object["open_interval_damage"] = decimal_u64_string_value(n.open_interval_damage);
  return object;
}

nlohmann::json write_observation_coverage(const ptp::ObservationCoverage& c) {
  nlohmann::json object = nlohmann::json::object();
  object["closed"] = c.closed;
  object["interval_start_ns"] = decimal_u64_string_value(c.interval_start_ns);
  object["interval_end_ns"] = decimal_u64_string_value(c.interval_end_ns);
  object["activity"] = c.activity;
  object["selected_filter_complete"] = c.selected_filter_complete;
  object["drop_count_known"] = c.drop_count_known;
  object["capture_drops"] = decimal_u64_string_value(c.capture_drops);
  object["capture_truncations"] = decimal_u64_string_value(c.capture_truncations);
  object["adapter_queue_losses"] = decimal_u64_string_value(c.adapter_queue_losses);
  object["normalization_damage"] = decimal_u64_string_value(c.normalization_damage);
  object["complete"] = c.complete;
  return object;
}

nlohmann::json write_ptp_observation(const ptp::PtpPacketObservation& o) {
  nlohmann::json object = nlohmann::json::object();
  object["schema"] = o.schema;
  object["context_id"] = decimal_u64_string_value(o.context_id);
  object["session_id"] = decimal_u64_string_value(o.session_id);
  object["observation_clock_id"] = decimal_u64_string_value(o.observation_clock_id);
  object["observation_generation"] = decimal_u64_string_value(o.observation_generation);
  object["observation_ns"] = decimal_u64_string_value(o.observation_ns);
  object["sequence"] = decimal_u64_string_value(o.sequence);
  object["delivery_drops"] = decimal_u64_string_value(o.delivery_drops);
  object["adapter_counters_saturated"] = o.adapter_counters_saturated;
  object["scope"] = write_observation_scope(o.scope);
  object["normalizer"] = write_observation_normalizer(o.normalizer);
  object["coverage"] = write_observation_coverage(o.coverage);
  object["peer_slot"] = o.peer_slot ? nlohmann::json(*o.peer_slot) : nlohmann::json(nullptr);
  object["peer_count"] = o.peer_count;
  object["sdk_counters_saturated"] = o.sdk_counters_saturated;
  object["parse_counts"] = write_parse_counts(o.parse_counts);
  object["message_counts"] = write_message_counts(o.message_counts);
  object["peer_capacity_rejections"] = decimal_u64_string_value(o.peer_capacity_rejections);
  object["pair_capacity_rejections"] = decimal_u64_string_value(o.pair_capacity_rejections);
  object["pair_uncertainty_overflows"] = decimal_u64_string_value(o.pair_uncertainty_overflows);
  object["pair_uncertainty_records"] = decimal_u64_string_value(o.pair_uncertainty_records);
  object["event_drops"] = decimal_u64_string_value(o.event_drops);
  object["capture_drops"] = decimal_u64_string_value(o.capture_drops);
  object["capture_truncations"] = decimal_u64_string_value(o.capture_truncations);
  object["adapter_queue_losses"] = decimal_u64_string_value(o.adapter_queue_losses);
  object["unknown_coverage_intervals"] = decimal_u64_string_value(o.unknown_coverage_intervals);
  object["pending_pairs"] = decimal_u64_string_value(o.pending_pairs);
  ptp::put_check_field(object, "wire_mapping", o.wire_mapping);
  object["peer"] = o.peer ? ptp::write_packet_peer(*o.peer) : nlohmann::json(nullptr);
  return object;
}

nlohmann::json write_packet_observer_peers(std::span<const ptp::PtpPacketObservation> peers) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& peer : peers) array.push_back(write_ptp_observation(peer));
  return array;
}

nlohmann::json write_packet_observer_global(
    const std::optional<ptp::PtpPacketObservation>& global) {
  if (!global) return nullptr;
  return write_ptp_observation(*global);
}

}  // namespace status
