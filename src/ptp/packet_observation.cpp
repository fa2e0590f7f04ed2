// The packet documents' writers and rules. Counters travel as decimal texts, small codes as
// numbers; objects are value trees, so their members leave in ascending byte order. The rules are
// the contract both the capture owner and every reader apply: a document that breaks one is
// never published.
#include "ptp/packet_observation.hpp"

#include <nlohmann/json.hpp>

#include "common/counters.hpp"

namespace ptp {
namespace {

using common::decimal_u64_string_value;

nlohmann::json signed_text(std::int64_t value) {
  return std::to_string(value);
}

bool lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool interface_name_allowed(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool capture_valid(const CaptureTimestamp& c) {
  return c.nanoseconds <= 999'999'999 && c.timescale <= 3 && c.source >= 1 && c.source <= 3;
}

bool coverage_valid(const ObservationCoverage& c, std::uint64_t observation_ns) {
  if (c.interval_start_ns > c.interval_end_ns || c.interval_end_ns > observation_ns) return false;
  if (c.activity > 2) return false;
  const bool counts_zero = c.capture_drops == 0 && c.capture_truncations == 0 &&
                           c.adapter_queue_losses == 0 && c.normalization_damage == 0;
  if (!c.closed) {
    if (c.interval_start_ns != c.interval_end_ns || c.complete) return false;
    if (c.normalization_damage != 0 && c.selected_filter_complete) return false;
  } else if (c.complete) {
    if (c.activity != 1 || !c.selected_filter_complete || !c.drop_count_known || !counts_zero)
      return false;
  } else if (c.normalization_damage != 0 && c.selected_filter_complete) {
    return false;
  }
  return true;
}

bool fact_valid(const PacketFact& f, std::size_t stream, const PacketPeer& peer, bool v2,
                std::uint64_t observation_ns) {
  static constexpr std::uint32_t kTypes[3] = {0, 8, 11};
  if (f.message_type != kTypes[stream] || f.version != 2 || f.minor_version != 0) return false;
  if (f.domain != peer.domain || f.transport_specific != peer.transport_specific ||
      f.source_port_identity != peer.source_port_identity)
    return false;
  if (f.message_length < (stream == 2 ? 64 : 44)) return false;
  if (f.observation_ns > observation_ns) return false;
  if (v2 && f.capture) return false;
  if (f.capture && !capture_valid(*f.capture)) return false;
  if (f.origin_seconds >= (std::uint64_t{1} << 48) || f.origin_nanoseconds > 999'999'999)
    return false;
  if (f.announce.has_value() != (stream == 2)) return false;
  if (f.announce && !lower_hex(f.announce->grandmaster_identity, 16)) return false;
  if (f.tlvs.size() > 16) return false;
  for (const auto& tlv : f.tlvs)
    if (tlv[1] % 2 != 0) return false;
  return f.sequence_status <= 4 && f.pairing_status <= 6;
}

bool stream_valid(const PacketStream& s, std::size_t index, const PacketPeer& peer, bool v2,
                  std::uint8_t profile, std::uint64_t observation_ns) {
  if (v2 &&
      (s.last_unique_capture || s.mean_available || s.interarrival_count != 0 ||
       s.pending_interarrival_count != 0 || s.interarrival_min_ns != 0 ||
       s.interarrival_max_ns != 0 || s.interarrival_sum_ns != 0 || s.interarrival_mean_ns != 0))
    return false;
  if (s.unique_packets > s.packets || s.duplicates > s.packets || s.late_packets > s.packets ||
      s.ambiguous_sequences > s.packets)
    return false;
  if (s.observed != (s.unique_packets != 0)) return false;
  if (s.first_observation_ns > s.last_observation_ns || s.last_observation_ns > observation_ns)
    return false;
  if (s.interarrival_count != 0 && s.interarrival_min_ns > s.interarrival_max_ns) return false;
  if (s.mean_available && (s.interarrival_count == 0 ||
                           s.interarrival_mean_ns != s.interarrival_sum_ns / s.interarrival_count))
    return false;
  if (s.last_unique_capture && !capture_valid(*s.last_unique_capture)) return false;
  if (s.last_accepted_packet.has_value() != (s.packets != 0)) return false;
  if (!check_finding(s.silence, 2, profile, observation_ns) ||
      !check_finding(s.cadence, 4, profile, observation_ns))
    return false;
  return !s.last_accepted_packet ||
         fact_valid(*s.last_accepted_packet, index, peer, v2, observation_ns);
}

bool peer_valid(const PacketPeer& p, bool v2, std::uint8_t profile, std::uint64_t observation_ns) {
  if (v2 && (p.destination_kind != 2 ||
             (p.destination_address != "e0000181" && p.destination_address != "e000006b")))
    return false;
  if (p.transport_specific > 15 || !lower_hex(p.source_port_identity, 20)) return false;
  if (p.grandmaster_identity && !lower_hex(*p.grandmaster_identity, 16)) return false;
  if (p.direction != 1 || p.family != 4) return false;
  if (p.destination_kind != 1 && p.destination_kind != 2) return false;
  if (p.grandmaster_identity.has_value() != p.streams[2].observed) return false;
  if (!check_finding(p.pairing, 3, profile, observation_ns)) return false;
  for (std::size_t i = 0; i < p.streams.size(); ++i)
    if (!stream_valid(p.streams[i], i, p, v2, profile, observation_ns)) return false;
  return true;
}

}  // namespace

void put_check_field(nlohmann::json& object, std::string_view name,
                     const ObservationCondition& condition) {
  nlohmann::json value = nlohmann::json::object();
  value["rule"] = condition.rule;
  value["basis"] = condition.basis;
  value["profile"] = condition.profile;
  value["status"] = condition.status;
  value["reason"] = condition.reason;
  value["evidence_flags"] = condition.evidence_flags;
  value["value_kind"] = condition.value_kind;
  value["alarm_active"] = condition.alarm_active;
  value["observed"] = decimal_u64_string_value(condition.observed);
  value["expected_min"] = decimal_u64_string_value(condition.expected_min);
  value["expected_max"] = decimal_u64_string_value(condition.expected_max);
  value["window_start_ns"] = decimal_u64_string_value(condition.window_start_ns);
  value["window_end_ns"] = decimal_u64_string_value(condition.window_end_ns);
  object[std::string(name)] = std::move(value);
}

nlohmann::json write_capture_timestamp(const CaptureTimestamp& c) {
  nlohmann::json value = nlohmann::json::object();
  value["seconds"] = signed_text(c.seconds);
  value["nanoseconds"] = c.nanoseconds;
  value["timescale"] = c.timescale;
  value["clock_base_id"] = decimal_u64_string_value(c.clock_base_id);
  value["generation"] = decimal_u64_string_value(c.generation);
  value["source"] = c.source;
  value["resolution_ns"] = c.resolution_ns;
  write_uncertainty_ns(value, c.uncertainty_ns);
  return value;
}

void write_uncertainty_ns(nlohmann::json& object, const std::optional<std::uint64_t>& uncertainty) {
  object["uncertainty_ns"] =
      uncertainty ? decimal_u64_string_value(*uncertainty) : nlohmann::json(nullptr);
}

nlohmann::json write_packet_fact(const PacketFact& f) {
  nlohmann::json value = nlohmann::json::object();
  value["observation_ns"] = decimal_u64_string_value(f.observation_ns);
  value["capture"] = f.capture ? write_capture_timestamp(*f.capture) : nlohmann::json(nullptr);
  value["message_type"] = f.message_type;
  value["version"] = f.version;
  value["minor_version"] = f.minor_version;
  value["domain"] = f.domain;
  value["transport_specific"] = f.transport_specific;
  value["message_length"] = f.message_length;
  value["flags"] = f.flags;
  value["sequence_id"] = f.sequence_id;
  value["log_message_interval"] = f.log_message_interval;
  value["control_field"] = f.control_field;
  value["source_port_identity"] = f.source_port_identity;
  value["correction_scaled_ns"] = signed_text(f.correction_scaled_ns);
  value["origin_seconds"] = decimal_u64_string_value(f.origin_seconds);
  value["origin_nanoseconds"] = f.origin_nanoseconds;
  if (f.announce) {
    const AnnounceFacts& a = *f.announce;
    nlohmann::json announce = nlohmann::json::object();
    announce["current_utc_offset"] = a.current_utc_offset;
    announce["grandmaster_priority1"] = a.grandmaster_priority1;
    announce["grandmaster_clock_class"] = a.grandmaster_clock_class;
    announce["grandmaster_clock_accuracy"] = a.grandmaster_clock_accuracy;
    announce["grandmaster_priority2"] = a.grandmaster_priority2;
    announce["grandmaster_offset_scaled_log_variance"] = a.grandmaster_offset_scaled_log_variance;
    announce["grandmaster_identity"] = a.grandmaster_identity;
    announce["steps_removed"] = a.steps_removed;
    announce["time_source"] = a.time_source;
    value["announce"] = std::move(announce);
  } else {
    value["announce"] = nullptr;
  }
  value["sequence_status"] = f.sequence_status;
  value["pairing_status"] = f.pairing_status;
  nlohmann::json tlvs = nlohmann::json::array();
  for (const auto& tlv : f.tlvs) tlvs.push_back({tlv[0], tlv[1]});
  value["tlvs"] = std::move(tlvs);
  return value;
}

nlohmann::json write_packet_stream(const PacketStream& s) {
  nlohmann::json value = nlohmann::json::object();
  value["packets"] = decimal_u64_string_value(s.packets);
  value["unique_packets"] = decimal_u64_string_value(s.unique_packets);
  value["duplicates"] = decimal_u64_string_value(s.duplicates);
  value["late_packets"] = decimal_u64_string_value(s.late_packets);
  value["ambiguous_sequences"] = decimal_u64_string_value(s.ambiguous_sequences);
  value["observed_sequence_gaps"] = decimal_u64_string_value(s.observed_sequence_gaps);
  value["late_gap_fills"] = decimal_u64_string_value(s.late_gap_fills);
  value["interarrival_count"] = decimal_u64_string_value(s.interarrival_count);
  value["interarrival_min_ns"] = decimal_u64_string_value(s.interarrival_min_ns);
  value["interarrival_max_ns"] = decimal_u64_string_value(s.interarrival_max_ns);
  value["interarrival_sum_ns"] = decimal_u64_string_value(s.interarrival_sum_ns);
  value["interarrival_mean_ns"] = decimal_u64_string_value(s.interarrival_mean_ns);
  value["pending_interarrival_count"] = decimal_u64_string_value(s.pending_interarrival_count);
  value["clock_chain_breaks"] = decimal_u64_string_value(s.clock_chain_breaks);
  value["first_observation_ns"] = decimal_u64_string_value(s.first_observation_ns);
  value["last_observation_ns"] = decimal_u64_string_value(s.last_observation_ns);
  value["observed"] = s.observed;
  value["mean_available"] = s.mean_available;
  value["last_unique_capture"] = s.last_unique_capture
                                     ? write_capture_timestamp(*s.last_unique_capture)
                                     : nlohmann::json(nullptr);
  put_check_field(value, "silence", s.silence);
  put_check_field(value, "cadence", s.cadence);
  value["last_accepted_packet"] =
      s.last_accepted_packet ? write_packet_fact(*s.last_accepted_packet) : nlohmann::json(nullptr);
  return value;
}

nlohmann::json write_packet_peer(const PacketPeer& p) {
  nlohmann::json object = nlohmann::json::object();
  object["domain"] = p.domain;
  object["transport_specific"] = p.transport_specific;
  object["source_port_identity"] = p.source_port_identity;
  object["direction"] = p.direction;
  object["family"] = p.family;
  object["destination_kind"] = p.destination_kind;
  object["destination_address"] = p.destination_address;
  nlohmann::json streams = nlohmann::json::array();
  for (const PacketStream& stream : p.streams) streams.push_back(write_packet_stream(stream));
  object["streams"] = std::move(streams);
  object["one_step_syncs"] = decimal_u64_string_value(p.one_step_syncs);
  object["matched_pairs"] = decimal_u64_string_value(p.matched_pairs);
  object["unknown_pairs"] = decimal_u64_string_value(p.unknown_pairs);
  object["expired_pairs"] = decimal_u64_string_value(p.expired_pairs);
  object["conflicting_pairs"] = decimal_u64_string_value(p.conflicting_pairs);
  object["grandmaster_changes"] = decimal_u64_string_value(p.grandmaster_changes);
  object["grandmaster_identity"] =
      p.grandmaster_identity ? nlohmann::json(*p.grandmaster_identity) : nlohmann::json(nullptr);
  put_check_field(object, "pairing", p.pairing);
  return object;
}

bool check_capture_scope(const ObservationScope& s) {
  if (s.transport == kTransportMulticastUdp) {
    if (s.network_namespace_id != 0 || s.interface_generation != 0 || s.vlan_id || s.ifindex == 0)
      return false;
  } else if (s.transport == kTransportEthernet) {
    if (s.network_namespace_id == 0 || s.interface_generation == 0 || s.ifindex == 0) return false;
  } else {
    return false;
  }
  if (!interface_name_allowed(s.interface_name)) return false;
  return !s.vlan_id || *s.vlan_id <= 4094;
}

bool check_finding(const ObservationCondition& f, std::uint8_t rule, std::uint8_t profile,
                   std::uint64_t observation_ns) {
  return f.rule == rule && f.basis >= 1 && f.basis <= 3 && f.profile == profile && f.profile <= 1 &&
         f.reason < 10 && f.status < 6 && f.evidence_flags < 4 && f.value_kind < 3 &&
         f.window_start_ns <= f.window_end_ns && f.window_end_ns <= observation_ns;
}

bool check_packet_document(const PtpPacketObservation& d) {
  const bool v2 = d.scope.transport == kTransportMulticastUdp;
  if (d.schema != (v2 ? kPacketSchemaV2 : kPacketSchemaV1)) return false;
  if (!check_capture_scope(d.scope)) return false;
  if (v2 &&
      (d.coverage.complete || d.coverage.selected_filter_complete || d.coverage.drop_count_known))
    return false;
  if (d.context_id == 0 || d.session_id == 0 || d.observation_clock_id == 0 ||
      d.observation_generation == 0 || d.sequence == 0)
    return false;
  if (d.peer_count > 32) return false;
  if (d.peer_slot && *d.peer_slot >= d.peer_count) return false;
  if (d.peer.has_value() != d.peer_slot.has_value()) return false;
  if (!coverage_valid(d.coverage, d.observation_ns)) return false;
  if (d.pending_pairs > 128 || d.pair_uncertainty_records > 128) return false;
  const std::uint8_t profile = d.wire_mapping.profile;
  if (!check_finding(d.wire_mapping, 1, profile, d.observation_ns) || d.wire_mapping.status != 3 ||
      d.wire_mapping.reason != 1 || d.wire_mapping.alarm_active)
    return false;
  return !d.peer || peer_valid(*d.peer, v2, profile, d.observation_ns);
}

}  // namespace ptp
