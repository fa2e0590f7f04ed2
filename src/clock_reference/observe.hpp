// The "native_rtp" source row of the fleet status documents: a native source's state word, the
// ages of its latest observations, whether packets and PCM are valid at the sample time, the
// analysis quality handed in, and the verdicts of its packet agreement view and declared clock
// checks. Reads a source view under the status model's lock and changes nothing; a source
// retired before or during the build is shown as it reads with no telemetry, invalidated.
#pragma once

#include <cstdint>
#include <string_view>

#include "clock_reference/checks.hpp"
#include "model/view.hpp"
#include "store/node_report.hpp"

namespace clock_reference {

// The clock reference facts of one status tick.
struct ClockContext {
  const PtpAssessment* ptp = nullptr;  // none until the PTP observation assesses one
  // Tests only: called between the first fill and the re-check of the retired mark, so that a
  // test can raise the mark in the window a racing owner would.
  void (*after_fill)(void* context) = nullptr;
  void* after_fill_context = nullptr;
};

// The "native_rtp" row of one source at now: filled once, and filled again from the
// invalidated presentation when the retired mark was raised before or during the first fill.
store::Source observe_native_source(const model::SourceView& view, std::string_view source_ref,
                                    std::uint64_t now, const ClockContext& clock,
                                    store::PcmQuality quality);

}  // namespace clock_reference
