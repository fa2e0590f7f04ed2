// Clock declaration refresh of a source declaration, and the clock summary of its declarations.
#include "clock_reference/summary.hpp"

#include "clock_reference/declarations.hpp"

namespace clock_reference {
namespace {

ClockSlot summary_slot(const std::vector<std::string>& alternatives) {
  if (alternatives.empty()) return ClockSlot::inherit();
  for (const std::string& a : alternatives)
    if (a != alternatives.front()) return ClockSlot::none();
  return ClockSlot::of(alternatives.front());
}

ClockAttributes summary_attributes(const config::clock_metadata::Level& level) {
  return {.media_clock = summary_slot(level.media_clocks),
          .reference_clock = summary_slot(level.reference_clocks)};
}

}  // namespace

ClockSummary build_clock_summary(const config::ClockDeclarations& declarations) {
  ClockSummary summary;
  summary.session = summary_attributes(declarations.session);
  summary.media.reserve(declarations.media.size());
  for (const config::clock_metadata::Section& section : declarations.media)
    summary.media.push_back({.attributes = summary_attributes(section.clocks), .payloads = {}});
  return summary;
}

void refresh_clock_summary_cache(config::SourceConfig& source) {
  if (!source.original_sdp && source.clock_declarations) return;
  config::ClockDeclarations derived;
  if (source.original_sdp) {
    // An SDP whose clocks do not parse derives nothing.
    if (auto parsed = parse_sdp_clock_declarations(*source.original_sdp))
      derived = std::move(*parsed);
  } else if (source.analysis) {
    if (source.analysis->reference_clock)
      derived.session.reference_clocks.push_back(*source.analysis->reference_clock);
    if (source.analysis->media_clock)
      derived.session.media_clocks.push_back(*source.analysis->media_clock);
  }
  if (!derived.empty()) source.clock_declarations = std::move(derived);
}

}  // namespace clock_reference
