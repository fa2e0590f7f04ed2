// The events the dedicated PTP capture owner reports about its life and its telemetry, in the
// order of their kinds. A telemetry snapshot carries one packet document, already checked by the
// owner; the status keeps it as it came and shows it, and the packet alarms read its sequence,
// its accepted-message count and its binding.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ptp/packet_observation.hpp"

namespace ptp {

// One telemetry snapshot: of one capture channel, or of the capture scope as a whole.
struct TelemetrySnapshot {
  std::optional<std::uint32_t> channel;  // none: the scope-wide snapshot
  // Channels at or above this number no longer exist once a scope-wide snapshot arrives.
  std::uint32_t channel_bound = 0;
  // The owner's three counters: snapshots received, rejected (the failure count) and delivery
  // drops.
  std::array<std::uint64_t, 3> counters{};
  std::shared_ptr<const PtpPacketObservation> document;
};

struct OwnerStarting {};
struct CaptureScopeReady {};
// The two error kinds of the capture, each carrying its text.
struct CaptureOpenError {
  std::string text;
};
struct CaptureReadError {
  std::string text;
};
struct CaptureFailure {
  std::string text;
};
struct OwnerStopped {};

using CaptureEvent = std::variant<TelemetrySnapshot, OwnerStarting, CaptureScopeReady,
                                  CaptureOpenError, CaptureReadError, CaptureFailure, OwnerStopped>;

}  // namespace ptp
