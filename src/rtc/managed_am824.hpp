// The managed AM824 owner: the one binding between the AES67 to AES3 bridge and the AM824 and
// PCM outputs the capture engine sends for it. It takes one request at a time and turns the
// requested outputs and the bridged source's latest observation into a checked output plan,
// refusing with fixed words that the bridge reports as they are. Its state sits behind one
// poisoning lock held for a whole submission or preparation. Also the small pure checks of plans
// and identifiers it uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/poison_mutex.hpp"

namespace rtc {

// 1 to 64 bytes of A-Z, a-z, 0-9, "-" or "_".
bool is_plan_identifier(std::string_view text);
// Exactly 32 bytes of 0-9 and a-f.
bool is_lower_hex_32(std::string_view text);
bool contains_value(std::uint64_t value, std::span<const std::uint64_t> values);
// A packed inclusive range: bit 0 "empty", bits 8-15 the first channel, bits 16-23 the last.
// The channels first..last; empty when the flag is set or last < first.
std::vector<std::uint8_t> expand_channel_range(std::uint32_t packed);

namespace managed_am824 {

inline constexpr std::string_view kOwnerPoisoned = "am824_owner_poisoned";
inline constexpr std::string_view kBusyOrUncertain = "am824_busy_or_uncertain";
inline constexpr std::string_view kRequestBinding = "am824_request_binding";
inline constexpr std::string_view kObservationStale = "bridge_source_observation_stale";
inline constexpr std::string_view kSourceUnavailable = "bridge_applied_source_unavailable";
inline constexpr std::string_view kGeometryOrFeedback = "am824_output_geometry_or_feedback";
inline constexpr std::string_view kOutputCount = "am824_output_count";
inline constexpr std::string_view kSourceProfile = "am824_source_profile";
inline constexpr std::string_view kReverseIdentity = "am824_reverse_identity_profile";
inline constexpr std::string_view kOutputProfile = "am824_output_profile";
inline constexpr std::string_view kMap = "am824_map";
inline constexpr std::string_view kDuplicateOutput = "am824_duplicate_output";

// Bytes per sample on the wire.
enum class OutputEncoding : std::uint8_t { L16 = 2, L24 = 3, Am824 = 4 };

struct Endpoint {
  std::uint32_t address = 0;  // IPv4, host order
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct RequestedOutput {
  std::string first_id;
  std::string second_id;
  Endpoint destination;
  std::uint8_t payload_type = 96;
  std::uint32_t ssrc = 0;
  std::string label;  // 1 to 15 bytes
  OutputEncoding encoding = OutputEncoding::L24;
  std::vector<std::uint32_t> channel_map;  // source channels from 1
  std::uint32_t mtu = 1500;
};

struct RequestBody {
  std::vector<RequestedOutput> outputs;
  std::string binding;
};

// What the bridge last observed of a bridged source.
struct SourceObservation {
  std::string wire_format;  // "L24" or "AM824L24"
  std::uint32_t sample_rate = 0;
  std::uint32_t samples_per_packet = 0;
  std::uint32_t channels = 0;
  std::string first_id;
  std::string second_id;
  std::optional<std::uint32_t> ssrc;
};

struct BridgedSource {
  std::string source_id;
  std::optional<SourceObservation> observation;
};

struct RunningOutput {
  Endpoint destination;
  std::optional<Endpoint> second;  // a redundant output's second leg
};

struct PendingRequest {
  bool enable = false;
  std::optional<RequestBody> body;
};

struct OwnerState {
  std::string binding;
  bool enabled = false;
  std::optional<PendingRequest> pending;
  bool request_pending = false;
  bool uncertain = false;
  std::optional<std::string> latest_result;
  std::vector<BridgedSource> sources;
  std::vector<RunningOutput> running;
  std::optional<std::uint64_t> latest_observation_ns;  // uptime-raw
};

using Owner = common::PoisonMutex<OwnerState>;

struct OutputPlan {
  SourceObservation observation;
  std::vector<RequestedOutput> outputs;
  std::string binding;
  std::uint64_t sequence = 0;
  std::uint32_t packet_limit = 0;
  bool low_latency = false;
};

// Accepts one request: refused while another is pending or uncertain, or when the body does not
// fit the enable flag or names another binding.
std::expected<void, std::string_view> submit_request(Owner& owner, bool enable,
                                                     std::optional<RequestBody> body);

// The checked plan for `outputs` of the bridged source; the first failing check's word, in the
// documented order, and the owner unchanged. `sequence` absent fails the source profile.
std::expected<OutputPlan, std::string_view> prepare_output_plan(
    Owner& owner, std::string_view source_id, std::string_view binding,
    std::optional<std::uint64_t> sequence, const std::vector<RequestedOutput>& outputs,
    bool low_latency, common::ClockSource& clock = common::system_clock_source());

}  // namespace managed_am824

}  // namespace rtc
