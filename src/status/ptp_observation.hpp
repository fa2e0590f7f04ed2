// The JSON form of the PTP packet observer's observation records as the state snapshot and the
// status snapshot show them under "clock"."packet_observer": one record as an object, the
// "global" member (a record or null) and the "peers" member (an array in the observer's order).
// Every counter is a decimal text, never a JSON number. Pure writers into value trees.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "ptp/packet_observation.hpp"

namespace status {

nlohmann::json write_ptp_observation(const ptp::PtpPacketObservation& observation);
nlohmann::json write_observation_scope(const ptp::ObservationScope& scope);
nlohmann::json write_observation_normalizer(const ptp::ObservationNormalizer& normalizer);
nlohmann::json write_observation_coverage(const ptp::ObservationCoverage& coverage);

// One object per record, in list order; [] for none.
nlohmann::json write_packet_observer_peers(std::span<const ptp::PtpPacketObservation> peers);
// The record's object, or null without a global record.
nlohmann::json write_packet_observer_global(const std::optional<ptp::PtpPacketObservation>& global);

// The 8 parse counters and the 16 message counters, each element a decimal text.
nlohmann::json write_parse_counts(const std::array<std::uint64_t, 8>& counts);
nlohmann::json write_message_counts(const std::array<std::uint64_t, 16>& counts);
// Appends one value to an array as a decimal text.
void push_counter_string(nlohmann::json& array, std::uint64_t value);

}  // namespace status
