// The observer's writers of the observation record. Counters travel as decimal texts, small
// codes as numbers; the object is a value tree, so its members leave in ascending byte order.
#include "ptp/packet_observation.hpp"

#include <nlohmann/json.hpp>

#include "common/counters.hpp"

namespace ptp {

void put_check_field(nlohmann::json& object, std::string_view name,
                     const ObservationCondition& condition) {
  using common::decimal_u64_string_value;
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

void write_observation_tail(const PtpPacketObservation& o, nlohmann::json& object) {
  using common::decimal_u64_string_value;
  object["domain"] = o.domain;
  object["transport_specific"] = o.transport_specific;
  object["source_port_identity"] = o.source_port_identity;
  object["direction"] = o.direction;
  object["family"] = o.family;
  object["destination_kind"] = o.destination_kind;
  object["destination_address"] = o.destination_address;
  object["one_step_syncs"] = decimal_u64_string_value(o.one_step_syncs);
  object["matched_pairs"] = decimal_u64_string_value(o.matched_pairs);
  object["unknown_pairs"] = decimal_u64_string_value(o.unknown_pairs);
  object["expired_pairs"] = decimal_u64_string_value(o.expired_pairs);
  object["conflicting_pairs"] = decimal_u64_string_value(o.conflicting_pairs);
  object["grandmaster_changes"] = decimal_u64_string_value(o.grandmaster_changes);
  object["grandmaster_identity"] =
      o.grandmaster_identity ? nlohmann::json(*o.grandmaster_identity) : nlohmann::json(nullptr);
  put_check_field(object, "pairing", o.pairing);
}

}  // namespace ptp
