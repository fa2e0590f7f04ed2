// The clock reference's reading of declared clocks: the RFC 7273 "ts-refclk" and "mediaclk"
// declarations of an SDP gathered into the clock declarations record of a source, and the size
// bounds every such record must keep, whether parsed here or read from a stored configuration.
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "config/clock.hpp"

namespace clock_reference {

// Bounds of a clock declarations record.
inline constexpr std::size_t kMaxClockSdpBytes = 16384;
inline constexpr std::size_t kMaxClockMediaSections = 2;
inline constexpr std::size_t kMaxSourceScopesPerSection = 16;
inline constexpr std::size_t kMaxAlternativesPerList = 16;
inline constexpr std::size_t kMaxAlternativeBytes = 256;
inline constexpr std::size_t kMaxTotalAlternatives = 128;
inline constexpr std::size_t kMaxTotalAlternativeBytes = 16384;

// The clock declarations of an SDP text at session, media and source level, media sections in
// SDP order except that a DUP group naming the second section first puts that one first (leg A
// comes first); checked with validate_clock_declarations. Fails with one fixed sentence.
std::expected<config::clock_metadata::Metadata, std::string> parse_sdp_clock_declarations(
    std::string_view sdp);

// Checks the bounds of a record: media sections, source scopes, alternatives per list and their
// bytes, and the whole-record budget. Fails with one fixed sentence.
std::expected<void, std::string> validate_clock_declarations(
    const config::clock_metadata::Metadata& metadata);

}  // namespace clock_reference
