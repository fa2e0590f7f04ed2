// The owner checker: on the socket owner thread, serves the outputs a source's PCM checker
// worker queued, checking each against what the owner sent (ordinals answered in order, the
// gap and settings change in flight), applies them to the checker client, then hands the worker
// its next work (the pending gap, then the pending settings change). At most eight outputs are
// served per call so one source cannot hold its owner; a re-entrant call finds the state taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "rtc/checker_link.hpp"
#include "rtc/pcm_check_worker.hpp"

namespace rtc {

inline constexpr unsigned kOwnerCheckerResultsPerCall = 8;

// What serving left for the source's analysis and status.
struct OwnerCheckerResults {
  std::uint64_t applied = 0;  // outputs applied so far
  std::uint64_t lanes = 0;
  std::uint64_t measurements = 0;
  std::optional<MeasurementLane> last_lane;
  std::optional<ResultEntry> last_measurement;
  PublicationFlags flags;                   // of the last output that carried them
  std::unique_ptr<CheckerCompute> retired;  // the kernel handed back at retirement
  bool failed = false;                      // the source's checker failed
  bool saturated = false;                   // a counter reached its maximum
};

enum class ServeAnswer : std::uint8_t { Nothing = 0, Served = 1, Failed = 2 };

// Serves the link's queued outputs and hands over work. Failed sets `results.failed`; the
// caller reports "source checker result service".
ServeAnswer serve_checker_results(CheckerLinkState& link, OwnerCheckerResults& results);

}  // namespace rtc
