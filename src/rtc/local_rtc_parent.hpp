// Records of the capture runtime's parent side that other subsystems read: the facts of one leg
// of a monitored stream as a node reports them (LegFacts), read strictly from JSON as an object
// of its nine members or as an array of nine values in declaration order. Pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/counters.hpp"
#include "common/record.hpp"

namespace rtc {

enum class LegAvailability : std::uint8_t { Captured, Unavailable, Unsupported };
enum class LegState : std::uint8_t { Unknown, Receiving, Lost };

struct LegFacts {
  std::string leg;
  LegAvailability availability = LegAvailability::Unavailable;
  LegState state = LegState::Unknown;
  std::optional<std::uint64_t> packet_age_ms;
  std::optional<std::uint64_t> packets;
  std::optional<std::uint64_t> accepted;
  std::optional<std::uint64_t> duplicates;
  std::optional<std::uint64_t> invalid;
  std::optional<std::uint64_t> late;
  bool operator==(const LegFacts&) const = default;
};

inline constexpr std::array<std::string_view, 9> kLegFactsFields{
    "leg",      "availability", "state",   "packet_age_ms", "packets",
    "accepted", "duplicates",   "invalid", "late"};

// From JSON text; errors end in " at line L column C".
std::expected<LegFacts, std::string> read_leg_facts(std::string_view text);
// From a parsed value.
std::expected<LegFacts, common::JsonReadError> read_leg_facts_node(const common::JsonNode& node);
// The position 0 to 8 of a member name, or nothing.
std::optional<std::size_t> leg_facts_field(std::string_view name);
std::expected<LegAvailability, common::JsonReadError> read_leg_availability(
    const common::JsonNode& node);
std::expected<LegState, common::JsonReadError> read_leg_state(const common::JsonNode& node);

}  // namespace rtc

template <>
struct common::EnumWords<rtc::LegAvailability> {
  static constexpr std::string_view name = "LegAvailability";
  static constexpr std::array<std::string_view, 3> words{"captured", "unavailable", "unsupported"};
};

template <>
struct common::EnumWords<rtc::LegState> {
  static constexpr std::string_view name = "LegState";
  static constexpr std::array<std::string_view, 3> words{"unknown", "receiving", "lost"};
};

template <>
struct common::RecordSchema<rtc::LegFacts> {
  using L = rtc::LegFacts;
  using C = common::OptionalOf<common::CanonicalCounter>;
  static constexpr auto N = common::Presence::Nullable;
  static constexpr std::string_view name = "LegFacts";
  static constexpr auto fields = std::make_tuple(
      common::field<&L::leg>("leg"), common::field<&L::availability>("availability"),
      common::field<&L::state>("state"), common::field<&L::packet_age_ms>("packet_age_ms", N),
      common::field_with<&L::packets, C>("packets", N),
      common::field_with<&L::accepted, C>("accepted", N),
      common::field_with<&L::duplicates, C>("duplicates", N),
      common::field_with<&L::invalid, C>("invalid", N), common::field_with<&L::late, C>("late", N));
};
