// Bringing a source declaration's clock declarations up to date with what it declares: the
// clocks of its original SDP, or, without SDP, its analysis declaration's reference and media
// clocks. Used on copies by the canonical writer of the editable configuration. Also the clock
// summary of a source's declarations: one slot per attribute and scope that says whether the
// scope declares a single value, declares nothing (inherit) or cannot give one (none).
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

// Changes the declaration in place; never fails. A declaration without SDP that already holds
// clock declarations is left alone, and so is one for which nothing can be derived (an SDP
// whose clocks do not parse, or no SDP and no analysis clocks).
void refresh_clock_summary_cache(config::SourceConfig& source);

}  // namespace clock_reference
