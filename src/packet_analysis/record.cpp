// The JSON form of the packet analysis record. Built as value trees, so members come out in
// ascending byte order of their names wherever the document is written.
#include "packet_analysis/record.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/counters.hpp"

namespace packet_analysis {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 6> kCrccStateWords{
    "incomplete", "invalid", "not_professional", "unavailable_zero", "match", "mismatch"};
constexpr std::array<std::string_view, 4> kAes3ChannelStateWords{"unknown", "pcm", "non_pcm",
                                                                 "unsupported"};

template <class T>
json optional_value(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json lane_value(const BurstHeaderLane& lane) {
  return json::array({lane.state, lane.headers, lane.rejected, lane.interrupted, lane.changes,
                      lane.ambiguities, lane.start_frame, lane.width, lane.pc,
                      lane.declared_payload_bits, lane.extended, lane.pf, lane.flags,
                      lane.suppressed});
}

json aes3_value(const Aes3Observation& observation) {
  json aes3 = json::object();
  if (observation.burst_headers) {
    const BurstHeaders& headers = *observation.burst_headers;
    json burst = {{"basis", headers.basis},
                  {"epoch", headers.epoch},
                  {"observed_frames", headers.observed_frames},
                  {"schema", headers.schema},
                  {"scope", headers.scope}};
    write_burst_header_lanes(burst, headers.lanes);
    aes3["burst_headers"] = std::move(burst);
  }
  aes3["pending_frames"] = observation.pending_frames;
  aes3["raw_recording_supported"] = observation.raw_recording_supported;
  aes3["scope"] = observation.scope;
  aes3["status_crc_checked"] = observation.status_crc_checked;
  if (observation.status_crcc_basis) aes3["status_crcc_basis"] = *observation.status_crcc_basis;
  write_observation_fields(aes3, observation);
  return aes3;
}

}  // namespace

void write_burst_header_lanes(json& burst_headers, std::span<const BurstHeaderLane> lanes) {
  json list = json::array();
  for (const BurstHeaderLane& lane : lanes) list.push_back(lane_value(lane));
  burst_headers["lanes"] = std::move(list);
}

void write_observation_fields(json& aes3, const Aes3Observation& observation) {
  json channels = json::array();
  for (const Aes3Channel& c : observation.channels) {
    channels.push_back(
        {{"channel", c.channel},
         {"synchronized", c.synchronized},
         {"state", kAes3ChannelStateWords[static_cast<std::size_t>(c.state)]},
         {"professional", optional_value(c.professional)},
         {"last_raw_subframe", optional_value(c.last_raw_subframe)},
         {"last_complete_channel_status", optional_value(c.last_complete_channel_status)},
         {"status_crcc",
          {{"state", kCrccStateWords[static_cast<std::size_t>(c.crcc_state)]},
           {"computed", optional_value(c.crcc_computed)}}}});
  }
  aes3["channels"] = std::move(channels);
}

json packet_analysis_to_value(const PacketAnalysis& r) {
  json value = {{"datagrams", r.datagrams},
                {"declared_ssrc", optional_value(r.declared_ssrc)},
                {"expected_timestamp_step", optional_value(r.expected_timestamp_step)},
                {"last_observed_ns", optional_value(r.last_observed_ns)},
                {"learned_ssrc", optional_value(r.learned_ssrc)},
                {"mode", r.mode},
                {"observed_payload_bytes", optional_value(r.observed_payload_bytes)},
                {"observed_payload_type", optional_value(r.observed_payload_type)},
                {"observed_sequence_delta", optional_value(r.observed_sequence_delta)},
                {"observed_ssrc", optional_value(r.observed_ssrc)},
                {"observed_timestamp_delta", optional_value(r.observed_timestamp_delta)},
                {"reason", optional_value(r.reason)},
                {"ssrc_auto", r.ssrc_auto},
                {"timestamp_check_available", r.timestamp_check_available},
                {"well_formed_packets", r.well_formed_packets}};
  if (r.aes3) value["aes3"] = aes3_value(*r.aes3);
  return value;
}

}  // namespace packet_analysis
