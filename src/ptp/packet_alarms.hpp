// The alarm state of the passive PTP packet observer: which of its episodes ("ptp_capture_failure",
// "ptp_no_observation") are active and which of those an operator acknowledged, with the timers,
// recovery counts and binding the health evaluation keeps between evaluations. An episode is
// acknowledged only while it is active. Kept under the shared status lock; the observer's health
// evaluation raises, the status model's episode step ends them, the state store acknowledges.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ptp {

// The observer's two episodes.
inline constexpr std::string_view kCaptureFailureEpisode = "ptp_capture_failure";
inline constexpr std::string_view kNoObservationEpisode = "ptp_no_observation";

// The packet observer settings the evaluation works with (the configuration's
// "packet_observer").
struct PacketAlarmSettings {
  bool enabled = false;
  bool required = false;
  std::uint64_t alert_after_ms = 3000;
  std::uint64_t no_observation_ms = 10000;
  std::uint64_t stale_ms = 3000;
  std::uint32_t recovery_observations = 3;
  std::uint8_t profile = 0;
};

// A condition's timer: running since an uptime instant.
struct PacketAlarmTimer {
  bool running = false;
  std::uint64_t since = 0;
};

// The capture session a global document belongs to; another binding starts the evaluation over.
struct CaptureBinding {
  std::string interface_name;
  std::uint64_t context_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t observation_clock_id = 0;
  std::uint64_t observation_generation = 0;
  std::uint64_t network_namespace_id = 0;
  std::uint64_t interface_generation = 0;
  std::uint32_t ifindex = 0;
  std::optional<std::uint16_t> vlan_id;

  bool operator==(const CaptureBinding&) const = default;
};

struct PtpPacketAlarmState {
  std::set<std::string, std::less<>> active_alarms;
  std::set<std::string, std::less<>> acknowledged_alarms;

  PacketAlarmSettings settings;
  std::optional<std::uint64_t> last_evaluation_at;  // uptime nanoseconds
  std::uint64_t reset_at = 0;
  PacketAlarmTimer capture_failure_timer;
  PacketAlarmTimer no_observation_timer;
  std::optional<std::uint64_t> last_sequence;
  std::optional<std::uint64_t> last_accepted;  // the global parse count of accepted messages
  std::optional<std::uint64_t> last_evidence_at;
  std::uint32_t capture_recovery = 0;
  std::uint32_t evidence_recovery = 0;
  std::optional<CaptureBinding> binding;
  bool evidence_valid = false;
};

}  // namespace ptp
