// Clock declaration refresh of a source declaration, and the clock summary of its declarations.
#include "clock_reference/summary.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "clock_reference/declarations.hpp"

namespace clock_reference {
namespace {

constexpr std::string_view kClockDeclarationCleared =
    "Clock declaration cleared after receive target changed; no synchronization is established.";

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

config::ClockDeclarations effective_clock_declarations(const config::SourceConfig& source) {
  config::ClockDeclarations effective;
  if (source.original_sdp) {
    // An SDP whose clocks do not parse declares nothing.
    if (auto parsed = parse_sdp_clock_declarations(*source.original_sdp))
      effective = std::move(*parsed);
  } else if (source.clock_declarations) {
    effective = *source.clock_declarations;
  } else if (source.analysis) {
    if (source.analysis->reference_clock)
      effective.session.reference_clocks.push_back(*source.analysis->reference_clock);
    if (source.analysis->media_clock)
      effective.session.media_clocks.push_back(*source.analysis->media_clock);
  }
  return effective;
}

void clear_declarations_on_target_change(config::SourceConfig& source) {
  source.clock_declarations = config::ClockDeclarations{};
  if (!source.analysis) return;
  source.analysis->reference_clock.reset();
  source.analysis->media_clock.reset();
  for (config::AnalysisFinding& finding : source.analysis->findings) {
    if (finding.code == "media_clock_unverified" || finding.code == "clock_reference_unverified") {
      finding.status = config::FindingStatus::Unknown;
      finding.message = std::string(kClockDeclarationCleared);
    }
  }
}

void refresh_clock_summary_cache(config::SourceConfig& source) {
  if (!source.original_sdp && source.clock_declarations) return;
  config::ClockDeclarations derived = effective_clock_declarations(source);
  if (!derived.empty()) source.clock_declarations = std::move(derived);
}

}  // namespace clock_reference
