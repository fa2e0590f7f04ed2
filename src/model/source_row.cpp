// The diagnostics row of a native source. Counts saturate at the 32-bit maximum, which no real
// source reaches.
#include "model/source_row.hpp"

#include <limits>

#include "common/display_label.hpp"

namespace model {
namespace {

constexpr std::string_view kSourceLabelFallback = "Source";

void count_up(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

}  // namespace

SourceRow build_source_row(const SourceView& view, const SourceRowInputs& inputs, std::uint64_t now,
                           bool audio_current) {
  static const clock_reference::ClockContext kNoClock{};
  SourceRow row;
  row.source = clock_reference::observe_native_source(
      view, inputs.source_ref, now, inputs.clock ? *inputs.clock : kNoClock, inputs.quality);
  row.label = common::sanitize_display_label(view.config().label, kSourceLabelFallback).text;
  DetectorWalk walk = start_detector_walk(view);
  while (std::optional<DetectorRow> detector = walk.next()) {
    count_up(row.alarms_total);
    if (!detector->active()) continue;
    count_up(row.active_alarms);
    if (!detector->acknowledged) count_up(row.unacknowledged_active_alarms);
    const bool observed = detector->observed && is_detector_observed(view, *detector, now) &&
                          (!is_audio_kind(detector->kind) || audio_current);
    if (!observed) count_up(row.unobserved_active_alarms);
  }
  return row;
}

SourceRow read_source_row(const SourceView& view, const SourceRowInputs& inputs, std::uint64_t now,
                          bool audio_current) {
  if (view.retired())
    return build_source_row(view.cleared_observations(), inputs, now, audio_current);
  SourceRow row = build_source_row(view, inputs, now, audio_current);
  if (view.retired())
    return build_source_row(view.cleared_observations(), inputs, now, audio_current);
  return row;
}

}  // namespace model
