// Bringing a source declaration's clock declarations up to date with what it declares: the
// clocks of its original SDP, or, without SDP, its analysis declaration's reference and media
// clocks. Used on copies by the canonical writer of the editable configuration.
#pragma once

#include "config/source.hpp"

namespace clock_reference {

// Changes the declaration in place; never fails. A declaration without SDP that already holds
// clock declarations is left alone, and so is one for which nothing can be derived (an SDP
// whose clocks do not parse, or no SDP and no analysis clocks).
void refresh_clock_summary_cache(config::SourceConfig& source);

}  // namespace clock_reference
