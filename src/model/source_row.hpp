// The diagnostics row of one native source: its observed status (the "native_rtp" source row),
// its display label and four counts over its detector walk (all detectors, active ones, those
// not acknowledged and those whose observation is not valid). A source retired before or
// during the build is shown as retired: every active detector unobserved. Runs under the
// status model's lock; changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clock_reference/observe.hpp"
#include "common/record.hpp"
#include "model/view.hpp"
#include "store/node_report.hpp"

namespace model {

struct SourceRow {
  store::Source source;
  std::string label;
  std::uint32_t alarms_total = 0;
  std::uint32_t active_alarms = 0;
  std::uint32_t unacknowledged_active_alarms = 0;
  std::uint32_t unobserved_active_alarms = 0;

  bool operator==(const SourceRow&) const = default;
};

// What the source row passes on to the clock reference's observation.
struct SourceRowInputs {
  std::string_view source_ref;
  const clock_reference::ClockContext* clock = nullptr;
  store::PcmQuality quality = store::PcmQuality::Unknown;
};

// The row computation proper. `audio_current` tells whether the node's audio analysis is
// current; without it no active audio-kind row counts as observed.
SourceRow build_source_row(const SourceView& view, const SourceRowInputs& inputs, std::uint64_t now,
                           bool audio_current);

// build_source_row, with the retired presentation when the view's retired mark is set before
// or during the build.
SourceRow read_source_row(const SourceView& view, const SourceRowInputs& inputs, std::uint64_t now,
                          bool audio_current);

}  // namespace model

template <>
struct common::RecordSchema<model::SourceRow> {
  using R = model::SourceRow;
  static constexpr std::string_view name = "SourceRow";
  static constexpr auto fields = std::make_tuple(
      common::field<&R::source>("source"), common::field<&R::label>("label"),
      common::field<&R::alarms_total>("alarms_total"),
      common::field<&R::active_alarms>("active_alarms"),
      common::field<&R::unacknowledged_active_alarms>("unacknowledged_active_alarms"),
      common::field<&R::unobserved_active_alarms>("unobserved_active_alarms"));
};
