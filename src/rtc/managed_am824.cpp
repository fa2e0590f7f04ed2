// AM824 plan checks: byte-wise, no locale.
#include "rtc/managed_am824.hpp"

#include <algorithm>

namespace rtc {

bool is_plan_identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool is_lower_hex_32(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool contains_value(std::uint64_t value, std::span<const std::uint64_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::vector<std::uint8_t> expand_channel_range(std::uint32_t packed) {
  const std::uint32_t first = (packed >> 8) & 0xFF, last = (packed >> 16) & 0xFF;
  std::vector<std::uint8_t> out;
  if ((packed & 1) != 0 || last < first) return out;
  out.reserve(last - first + 1);
  for (std::uint32_t c = first; c <= last; ++c) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

}  // namespace rtc

namespace rtc::managed_am824 {

namespace {

constexpr std::uint64_t kObservationFreshNs = 2'000'000'000;
constexpr std::uint32_t kLowLatencyPacketLimit = 918;
constexpr std::uint32_t kPacketLimit = 1500;

bool is_short_label(std::string_view text) {
  return !text.empty() && text.size() <= 15 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool is_multicast(std::uint32_t address) {
  const std::uint32_t first = address >> 24;
  return first >= 224 && first <= 239;
}

bool hits(const Endpoint& endpoint, const RunningOutput& running) {
  return endpoint == running.destination || (running.second && endpoint == *running.second);
}

// The source profile of step 6; nothing when it fits.
bool source_profile_fits(const SourceObservation& source, bool am824_out,
                         const std::vector<RequestedOutput>& outputs, bool low_latency) {
  if (am824_out) {
    if (source.wire_format != "L24" || (source.channels != 2 && source.channels != 4)) return false;
  } else {
    if (source.wire_format != "AM824L24") return false;
    for (const RequestedOutput& output : outputs)
      if (output.encoding == OutputEncoding::Am824) return false;
  }
  if (source.sample_rate != 48'000) return false;
  if (low_latency) {
    if (source.samples_per_packet != 6 || source.channels != 8 || am824_out) return false;
  } else if (source.samples_per_packet != 48 ||
             (source.channels != 2 && source.channels != 4 && source.channels != 6)) {
    return false;
  }
  return is_plan_identifier(source.first_id) && is_plan_identifier(source.second_id) &&
         source.ssrc.has_value();
}

std::optional<std::string_view> check_output(const RequestedOutput& output,
                                             const SourceObservation& source, bool am824_out,
                                             std::uint32_t packet_limit) {
  const bool profile =
      is_multicast(output.destination.address) && output.destination.port >= 1024 &&
      is_plan_identifier(output.first_id) && is_plan_identifier(output.second_id) &&
      output.ssrc != 0 && (!am824_out || output.ssrc != *source.ssrc) &&
      output.payload_type >= 96 && output.payload_type <= 127 && is_short_label(output.label) &&
      !output.channel_map.empty() && output.channel_map.size() <= source.channels &&
      output.mtu >= 576 && output.mtu <= 1500;
  if (!profile) return kOutputProfile;
  // Linear in the map, at most 64 entries: each entry once, within the channel count.
  std::vector<bool> seen(source.channels + 1, false);
  for (std::uint32_t channel : output.channel_map) {
    if (channel == 0 || channel > source.channels || seen[channel]) return kMap;
    seen[channel] = true;
  }
  const std::uint64_t payload = static_cast<std::uint64_t>(output.channel_map.size()) *
                                static_cast<std::uint64_t>(output.encoding) * 48;
  if (output.mtu < payload + 40 || packet_limit < payload + 54) return kGeometryOrFeedback;
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string_view> submit_request(Owner& owner, bool enable,
                                                     std::optional<RequestBody> body) {
  auto locked = owner.lock();
  if (!locked) return std::unexpected(kOwnerPoisoned);
  OwnerState& state = **locked;
  if (state.pending || state.request_pending || state.uncertain)
    return std::unexpected(kBusyOrUncertain);
  if (enable != body.has_value() || (body && body->binding != state.binding))
    return std::unexpected(kRequestBinding);
  if (!enable) state.enabled = false;
  state.pending = PendingRequest{enable, std::move(body)};
  state.request_pending = true;
  state.latest_result.reset();
  return {};
}

std::expected<OutputPlan, std::string_view> prepare_output_plan(
    Owner& owner, std::string_view source_id, std::string_view binding,
    std::optional<std::uint64_t> sequence, const std::vector<RequestedOutput>& outputs,
    bool low_latency, common::ClockSource& clock) {
  auto locked = owner.lock();
  if (!locked) return std::unexpected(kOwnerPoisoned);
  const OwnerState& state = **locked;
  const auto now = common::uptime_raw_ns(clock);
  if (!now || !state.latest_observation_ns || *state.latest_observation_ns > *now ||
      *now - *state.latest_observation_ns > kObservationFreshNs)
    return std::unexpected(kObservationStale);
  const BridgedSource* source = nullptr;
  for (const BridgedSource& s : state.sources)
    if (s.source_id == source_id) source = &s;
  if (source == nullptr) return std::unexpected(kSourceUnavailable);
  for (const RunningOutput& running : state.running)
    for (const RequestedOutput& output : outputs)
      if (hits(output.destination, running)) return std::unexpected(kGeometryOrFeedback);
  if (outputs.empty() || outputs.size() > 4) return std::unexpected(kOutputCount);
  const bool am824_out = outputs.size() == 1 && outputs[0].encoding == OutputEncoding::Am824;
  if (!source->observation || !sequence ||
      !source_profile_fits(*source->observation, am824_out, outputs, low_latency))
    return std::unexpected(kSourceProfile);
  const SourceObservation& observation = *source->observation;
  if (am824_out && (outputs[0].first_id != observation.first_id ||
                    outputs[0].second_id != observation.second_id))
    return std::unexpected(kReverseIdentity);
  const std::uint32_t packet_limit = low_latency ? kLowLatencyPacketLimit : kPacketLimit;
  for (const RequestedOutput& output : outputs)
    if (auto refused = check_output(output, observation, am824_out, packet_limit))
      return std::unexpected(*refused);
  for (std::size_t i = 0; i < outputs.size(); ++i)
    for (std::size_t j = i + 1; j < outputs.size(); ++j)
      if (outputs[i].first_id == outputs[j].first_id ||
          outputs[i].second_id == outputs[j].second_id ||
          outputs[i].destination == outputs[j].destination)
        return std::unexpected(kDuplicateOutput);
  return OutputPlan{observation, outputs,      std::string(binding),
                    *sequence,   packet_limit, low_latency};
}

}  // namespace rtc::managed_am824
