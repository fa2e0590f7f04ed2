// The clock declarations of a source: the reference-clock ("ts-refclk") and media-clock
// ("mediaclk") alternatives its SDP declares at session level, per media section and per
// synchronization source, with their JSON reader and writer. Other records of the server are
// also called Metadata and Section, so these live in their own namespace. Plain values; the
// size bounds are checked by clock_reference::validate_clock_declarations, not by the reader.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"

namespace config::clock_metadata {

// The alternatives of one scope, each the attribute value as declared, in declaration order.
struct Level {
  std::vector<std::string> reference_clocks;
  std::vector<std::string> media_clocks;

  bool operator==(const Level&) const = default;
  bool empty() const { return reference_clocks.empty() && media_clocks.empty(); }
};

// One media section: its own declarations and its source-level ones keyed by SSRC, kept in
// ascending SSRC order.
struct Section {
  Level clocks;
  std::map<std::uint32_t, Level> sources;

  bool operator==(const Section&) const = default;
};

// All declarations of one source; media sections in SDP order (leg A first), at most two
// once validated.
struct Metadata {
  Level session;
  std::vector<Section> media;

  bool operator==(const Metadata&) const = default;
  // No alternative anywhere and no media section.
  bool empty() const { return session.empty() && media.empty(); }
};

// The member "sources": a JSON object whose keys are SSRCs in canonical decimal text (no sign,
// no leading zero), values Level objects; written in ascending SSRC order.
struct SourceLevels {
  static common::ReadStatus read(const common::JsonNode& n, std::map<std::uint32_t, Level>& out);
  static void write(common::JsonWriter& w, const std::map<std::uint32_t, Level>& v);
};

}  // namespace config::clock_metadata

template <>
struct common::RecordSchema<config::clock_metadata::Level> {
  static constexpr std::string_view name = "Level";
  static constexpr auto fields =
      std::make_tuple(common::field<&config::clock_metadata::Level::reference_clocks>(
                          "reference_clocks", common::Presence::Defaulted),
                      common::field<&config::clock_metadata::Level::media_clocks>(
                          "media_clocks", common::Presence::Defaulted));
  static constexpr std::size_t positional_minimum = 0;
};

template <>
struct common::RecordSchema<config::clock_metadata::Section> {
  static constexpr std::string_view name = "Section";
  static constexpr auto fields =
      std::make_tuple(common::field<&config::clock_metadata::Section::clocks>(
                          "clocks", common::Presence::Defaulted),
                      common::field_with<&config::clock_metadata::Section::sources,
                                         config::clock_metadata::SourceLevels>(
                          "sources", common::Presence::Defaulted));
  static constexpr std::size_t positional_minimum = 0;
};

template <>
struct common::RecordSchema<config::clock_metadata::Metadata> {
  static constexpr std::string_view name = "Metadata";
  static constexpr auto fields =
      std::make_tuple(common::field<&config::clock_metadata::Metadata::session>(
                          "session", common::Presence::Defaulted),
                      common::field<&config::clock_metadata::Metadata::media>(
                          "media", common::Presence::Defaulted));
  static constexpr std::size_t positional_minimum = 0;
};
