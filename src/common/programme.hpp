// Programmes: named selections of a source's channels that are measured, recorded, alarmed on
// and exported as one unit, and the channel layout they declare. The layout always travels by
// one of seven names; the records are read by the strict record reader and written with their
// members in declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"

namespace common {

// In the order of its names; the reader's refusal lists them in this order.
enum class ChannelLayout : std::uint8_t {
  Mono,
  StereoLeftRight,
  Lcr,
  Quad,
  Surround50,
  Surround51,
  Surround71,
};

// Number of channels a layout carries: 1, 2, 3, 4, 5, 6 or 8.
std::uint64_t channel_layout_channel_count(ChannelLayout layout);

// The programme as the source configuration declares it.
struct ProgrammeDefinition {
  std::string programme_id;
  std::string label;
  std::vector<std::uint64_t> channels;  // source channels, in layout order
  ChannelLayout layout = ChannelLayout::Mono;

  bool operator==(const ProgrammeDefinition&) const = default;
};

// The programme as a recording, an alarm or an export refers to it.
struct ProgrammeIdentity {
  std::string programme_id;
  std::string label;
  std::vector<std::uint64_t> channels;
  ChannelLayout layout = ChannelLayout::Mono;
  std::uint64_t source_channels = 0;  // channel count of the source it was taken from

  bool operator==(const ProgrammeIdentity&) const = default;
  auto operator<=>(const ProgrammeIdentity&) const = default;
};

// Reads a layout from JSON text holding one of the seven names.
std::expected<ChannelLayout, std::string> read_channel_layout(std::string_view text);
// Writes the layout's name as a JSON string.
void write_channel_layout(JsonWriter& w, ChannelLayout layout);

// Reads a programme identity from JSON text: an object (all five members, no others) or an
// array of the five values in member order.
std::expected<ProgrammeIdentity, std::string> read_programme_identity(std::string_view text);
// Writes the identity as a JSON value of w.
void write_programme_json(JsonWriter& w, const ProgrammeIdentity& programme);
// Appends the identity's compact JSON text to out.
void write_programme_json(std::string& out, const ProgrammeIdentity& programme);
// The identity as a value tree (its members then in ascending byte order).
nlohmann::json write_programme_value(const ProgrammeIdentity& programme);
// The definitions as a value-tree array of objects, in list order.
nlohmann::json write_programme_list_value(std::span<const ProgrammeDefinition> programmes);
// Writes the member "channels" of the open object of w as an array of decimal integers; the
// writer places the comma before it when the object already holds a member.
void write_channels_field(JsonWriter& w, std::span<const std::uint64_t> channels);

}  // namespace common

template <>
struct common::EnumWords<common::ChannelLayout> {
  static constexpr std::string_view name = "ChannelLayout";
  static constexpr std::array<std::string_view, 7> words{
      "mono", "stereo_left_right", "lcr", "quad", "surround50", "surround51", "surround71"};
};

template <>
struct common::RecordSchema<common::ProgrammeDefinition> {
  static constexpr std::string_view name = "Programme";
  static constexpr auto fields =
      std::make_tuple(common::field<&ProgrammeDefinition::programme_id>("programme_id"),
                      common::field<&ProgrammeDefinition::label>("label"),
                      common::field<&ProgrammeDefinition::channels>("channels"),
                      common::field<&ProgrammeDefinition::layout>("layout"));
};

template <>
struct common::RecordSchema<common::ProgrammeIdentity> {
  static constexpr std::string_view name = "Identity";
  static constexpr auto fields =
      std::make_tuple(common::field<&ProgrammeIdentity::programme_id>("programme_id"),
                      common::field<&ProgrammeIdentity::label>("label"),
                      common::field<&ProgrammeIdentity::channels>("channels"),
                      common::field<&ProgrammeIdentity::layout>("layout"),
                      common::field<&ProgrammeIdentity::source_channels>("source_channels"));
};
