// Native source observation: the capture side's 100 ms meter windows feed each channel's
// silence and near-full-scale holds; packet times drive the stream-loss and redundant-leg
// detectors; a periodic pass expires stale observations and mutes; a regression of the clock
// or a source stop interrupts every hold. All times are uptime-clock readings in nanoseconds
// taken by the caller. Bad, stale or out-of-order input never fails a call: it interrupts the
// affected holds with a fixed message. Runs under the owner of the status model.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "model/status.hpp"

namespace model {

// One meter window of the capture side: per channel the absolute peak sample and the sum of
// squared samples. The spans are borrowed for the call.
struct NativeMeterWindow {
  std::uint64_t sequence = 0;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  std::uint64_t frames = 0;
  bool valid = false;
  std::span<const std::uint32_t> peaks;
  std::span<const std::uint64_t> sums;
};

// Consumes one meter window reported at reported_ns. Allocates only for events.
void check_meter_window(NativeSourceModel& source, const NativeMeterWindow& window,
                        std::uint64_t reported_ns, std::uint64_t now, std::vector<Event>& events);

void evaluate_stream_loss(NativeSourceModel& source, std::uint64_t now, std::vector<Event>& events);
void evaluate_transport_legs(NativeSourceModel& source, std::uint64_t now,
                             std::vector<Event>& events);

// Interrupts every channel, live-analysis and programme hold of the source and marks its
// meters stale; the stream and leg detectors are not touched.
void interrupt_native_source(NativeSourceModel& source, std::uint64_t now, std::string_view message,
                             std::vector<Event>& events);

// The source's capture stopped: occurrences restart, holds are interrupted, the observation is
// cleared and suspended, and stream loss is held when it was raised.
void stop_native_source(NativeSourceModel& source, std::uint64_t now, std::string_view message,
                        std::vector<Event>& events);

// True when now is not below the last accepted reading. A regression interrupts every source,
// suspends the native ones and appends the system event; the reading is not lowered.
bool check_monotonic_progress(StatusModel& model, std::uint64_t now, std::vector<Event>& events);

// The events of interrupting every software source, in key order.
std::vector<Event> interrupt_all_software_sources(StatusModel& model, std::uint64_t now,
                                                  std::string_view message);

// One periodic pass: software freshness and mutes, the clock check, then per native source
// freshness, stream loss, legs and mute expiry.
std::vector<Event> run_periodic_checks(StatusModel& model, std::uint64_t now);

}  // namespace model
