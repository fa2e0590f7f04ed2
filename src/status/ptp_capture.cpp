// The PTP capture status cell. The texts of the owner's errors are shown as they came, cut to
// 512 bytes, and never parsed.
#include "status/ptp_capture.hpp"

#include <limits>
#include <type_traits>

#include "common/utf8.hpp"

namespace status {

namespace {

constexpr std::string_view kStateDisabled = "disabled";
constexpr std::string_view kStateStarting = "starting";
constexpr std::string_view kStateObserving = "observing";
constexpr std::string_view kStateUnavailable = "unavailable";

constexpr std::string_view kAwaitingOwner = "Awaiting dedicated PTP capture owner";
constexpr std::string_view kCaptureDisabled =
    "PTP packet capture is disabled; enabling requires restart";
constexpr std::string_view kOwnerStarting = "Starting dedicated PTP capture owner";
constexpr std::string_view kScopeReady =
    "Capture scope ready; awaiting a new channel snapshot; retained packet facts are historical";
constexpr std::string_view kOwnerStopped =
    "PTP capture owner stopped; retained observations are historical";
constexpr std::string_view kObserving =
    "Private capture telemetry received; freshness is channel-only. Packet facts retain their "
    "own timestamps, coverage and uncertainty; no clock lock or standards conformance is inferred";

void become_unavailable(PtpCaptureStatus& status, std::string_view message) {
  status.scope_active = false;
  status.historical = true;
  status.state = kStateUnavailable;
  status.message = common::cut_at_char_boundary(message, kPtpCaptureMessageLimit);
}

void apply_telemetry(PtpCaptureStatus& status, const ptp::TelemetrySnapshot& snapshot,
                     std::uint64_t now) {
  status.last_telemetry_at = now;
  status.counters = snapshot.counters;
  if (status.scope_active) status.historical = false;
  if (snapshot.channel) {
    status.channels.insert_or_assign(*snapshot.channel, snapshot);
  } else {
    std::erase_if(status.channels,
                  [&](const auto& entry) { return entry.first >= snapshot.channel_bound; });
    status.current = snapshot;
  }
  if (status.scope_active && !status.historical && status.current) {
    status.state = kStateObserving;
    status.message = kObserving;
  }
}

}  // namespace

PtpCaptureStatus initial_ptp_capture_status(bool capture_enabled) {
  PtpCaptureStatus status;
  status.state = capture_enabled ? kStateStarting : kStateDisabled;
  status.message = capture_enabled ? kAwaitingOwner : kCaptureDisabled;
  return status;
}

void apply_ptp_capture_event(PtpCaptureStatus& status, const ptp::CaptureEvent& event,
                             std::uint64_t now_uptime_ns) {
  std::visit(
      [&](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ptp::TelemetrySnapshot>) {
          apply_telemetry(status, e, now_uptime_ns);
        } else if constexpr (std::is_same_v<E, ptp::OwnerStarting>) {
          status.scope_active = false;
          status.historical = true;
          status.state = kStateStarting;
          status.message = kOwnerStarting;
        } else if constexpr (std::is_same_v<E, ptp::CaptureScopeReady>) {
          status.scope_active = true;
          status.historical = true;
          status.state = status.current ? kStateUnavailable : kStateStarting;
          status.message = kScopeReady;
        } else if constexpr (std::is_same_v<E, ptp::CaptureOpenError> ||
                             std::is_same_v<E, ptp::CaptureReadError>) {
          become_unavailable(status, e.text);
        } else if constexpr (std::is_same_v<E, ptp::CaptureFailure>) {
          become_unavailable(status, e.text);
          if (status.counters[1] != std::numeric_limits<std::uint64_t>::max()) ++status.counters[1];
        } else {
          become_unavailable(status, kOwnerStopped);
        }
      },
      event);
}

}  // namespace status
