// The check every consumer applies before it trusts a source declaration: the generic rules,
// the clock declarations against the transport legs and the original SDP, and, when the
// declaration keeps its original SDP, a re-parse that must give the same receive identity.
// Nothing is modified: stored declarations are compared, never rewritten. Pure functions; any
// thread may call them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/source.hpp"

namespace config {

// Success, or the first failing rule's sentence (the generic rules', the clock declarations',
// the re-parse's, or one of this check's own).
std::expected<void, std::string> validate_source_clock_metadata(const SourceConfig& source);

// Whether two declarations receive the same stream the same way: transport legs, SSRC policy,
// audio identity and analysis record. Label, programmes, enablement, the advertised packet
// time, the SDP text and the clock declarations are not part of it.
bool source_transport_equals(const SourceConfig& a, const SourceConfig& b);

// Whether a re-parse succeeded and, after adopting what an SDP cannot carry (the stored SSRC
// epoch and, when both have one, the stored leg B interface), receives like the stored one.
bool reparse_matches_declaration(const std::expected<SourceConfig, std::string>& reparsed,
                                 const SourceConfig& stored);

// An SDP whose source-level clock attributes ("a=ssrc:<id> ts-refclk:..." and
// "a=ssrc:<id> mediaclk:...") are cut back to "a=ssrc:<id>"; every other line stays as it was.
struct StrippedSdp {
  std::string text;      // the lines joined with LF
  bool changed = false;  // at least one line was cut back
};
StrippedSdp strip_ssrc_clock_attributes(std::string_view sdp);

}  // namespace config
