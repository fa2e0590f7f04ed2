// The events the dedicated PTP capture owner reports about its life and its telemetry, in the
// order of their kinds. The content of a telemetry snapshot is the owner's own document; the
// server keeps it as it came and shows it, it never reads inside it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace ptp {

// One telemetry snapshot: of one capture channel, or of the capture scope as a whole.
struct TelemetrySnapshot {
  std::optional<std::uint32_t> channel;  // none: the scope-wide snapshot
  // Channels at or above this number no longer exist once a scope-wide snapshot arrives.
  std::uint32_t channel_bound = 0;
  // The owner's three counters; the second is its failure count.
  std::array<std::uint64_t, 3> counters{};
  std::shared_ptr<const nlohmann::json> document;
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
