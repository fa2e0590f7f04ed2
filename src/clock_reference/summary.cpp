// Clock declaration refresh of a source declaration.
#include "clock_reference/summary.hpp"

#include "clock_reference/declarations.hpp"

namespace clock_reference {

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
