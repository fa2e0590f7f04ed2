// The PTP capture status cell of the monitoring state: what the dedicated capture owner's events
// say about it, as a state word, a message, the owner's counters and the telemetry retained per
// channel and for the scope. Only the owner's event intake writes it, under the monitoring
// state's lock; readers take the same lock. Retained snapshots outlive the scope that produced
// them ("historical" says so); only a scope-wide snapshot retires channel snapshots.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ptp/capture_event.hpp"

namespace status {

inline constexpr std::size_t kPtpCaptureMessageLimit = 512;

struct PtpCaptureStatus {
  std::optional<std::uint64_t> last_telemetry_at;  // uptime-raw nanoseconds
  std::optional<ptp::TelemetrySnapshot> current;   // the scope-wide snapshot
  std::string message;
  std::string state;  // "disabled", "starting", "observing" or "unavailable"
  std::array<std::uint64_t, 3> counters{};
  std::map<std::uint32_t, ptp::TelemetrySnapshot> channels;
  bool scope_active = false;
  bool historical = false;
  // The packet observer's settings the view shows: whether observation is required, and the
  // age (ms) from which the capture channel counts as stale.
  bool required = false;
  std::uint64_t stale_ms = 3000;
};

// The value the main server task installs: "starting" awaiting the owner when PTP capture is
// enabled, else "disabled" for the whole run.
PtpCaptureStatus initial_ptp_capture_status(bool capture_enabled);

// Applies one event of the capture owner at the uptime instant now.
void apply_ptp_capture_event(PtpCaptureStatus& status, const ptp::CaptureEvent& event,
                             std::uint64_t now_uptime_ns);

}  // namespace status
