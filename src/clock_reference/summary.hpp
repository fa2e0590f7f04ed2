// What a source declaration effectively declares about its clocks (its original SDP, else its
// stored declarations, else its analysis clocks), bringing the stored declarations up to date
// with it, and clearing them when the source gets a new receive target. Also the clock summary
// of a source's declarations: one slot per attribute and scope that says whether the scope
// declares a single value, declares nothing (inherit) or cannot give one (none). Pure functions
// on values the caller owns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/source.hpp"

namespace clock_reference {

// One attribute of one scope.
struct ClockSlot {
  enum class Kind : std::uint8_t { Inherit, Value, None };
  Kind kind = Kind::Inherit;
  std::string value;  // Value only

  static ClockSlot inherit() { return {}; }
  static ClockSlot of(std::string value) { return {Kind::Value, std::move(value)}; }
  static ClockSlot none() { return {Kind::None, {}}; }
  bool operator==(const ClockSlot&) const = default;
};

struct ClockAttributes {
  ClockSlot media_clock;
  ClockSlot reference_clock;

  bool operator==(const ClockAttributes&) const = default;
};

struct MediaDescriptionClocks {
  ClockAttributes attributes;
  std::map<std::uint32_t, ClockAttributes> payloads;  // by RTP payload type

  bool operator==(const MediaDescriptionClocks&) const = default;
};

struct ClockSummary {
  ClockAttributes session;
  std::vector<MediaDescriptionClocks> media;  // the first one is the one used

  bool operator==(const ClockSummary&) const = default;
};

// A scope that declares no alternative inherits; one that declares a single value (repeated
// or not) has it; one whose alternatives differ gives none, since no single clock is declared.
// The declarations have no payload-type scope, so the payload maps stay empty.
ClockSummary build_clock_summary(const config::ClockDeclarations& declarations);

// The declarations of the source's original SDP (empty when they do not parse or break a
// bound), else a copy of its stored declarations, else its analysis declaration's reference and
// media clocks as the session's single alternatives, else the empty value. Never fails.
config::ClockDeclarations effective_clock_declarations(const config::SourceConfig& source);

// After a new receive target nothing declared about the old one stands: the stored
// declarations become the empty value (present, so that analysis clocks do not show through),
// the analysis clocks go, and the findings about them turn "unknown". The SDP is left alone.
void clear_declarations_on_target_change(config::SourceConfig& source);

// Changes the declaration in place; never fails. A declaration without SDP that already holds
// clock declarations is left alone, and so is one for which nothing can be derived (an SDP
// whose clocks do not parse, or no SDP and no analysis clocks).
void refresh_clock_summary_cache(config::SourceConfig& source);

}  // namespace clock_reference
