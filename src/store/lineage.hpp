// The source lineage of a recorded PCM segment: how the frames of its audio file map onto the
// delivery samples of the recorder output that produced them (the manifest's "source_lineage").
// Frame positions and counts travel as canonical decimal texts (frame coordinates). Read from
// parsed values in object or array form, closed to unknown keys, no partial record on a
// failure; written with members in declaration order. The readers check form only: ordering and
// coverage of the spans belong to the consumers. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/counters.hpp"
#include "common/record.hpp"
#include "store/manifest.hpp"
#include "store/tags.hpp"

namespace store {

// The trailing file frames that were given no delivery position, and why.
struct UnknownTail {
  std::uint64_t first_file_frame = 0;
  std::uint64_t frames = 0;
  AppendRefusal reason = AppendRefusal::TimingNotProvided;

  bool operator==(const UnknownTail&) const = default;
};

// A run of file frames whose delivery position is known.
struct Span {
  std::uint64_t file_frame_start = 0;
  std::uint64_t frames = 0;
  std::uint64_t delivery_sample_start = 0;
  SourceKnowledge source;

  bool operator==(const Span&) const = default;
};

struct Evidence {
  std::uint8_t schema_version = 0;  // any value; the consumers judge it
  OutputDefinition output_definition;
  std::uint64_t total_frames = 0;
  std::vector<Span> spans;
  std::optional<UnknownTail> unknown_tail;  // none: every frame has a position or a span
  bool sender_incarnation_known = false;
  bool global_rtp_era_known = false;
  bool absolute_time_mapping = false;

  bool operator==(const Evidence&) const = default;
};

// null is no evidence; an object or an array of eight is the record.
std::expected<std::optional<Evidence>, std::string> read_evidence(const nlohmann::json& value);
// An array (null refused, "a sequence") of spans, each in object or array form, in order.
std::expected<std::vector<Span>, std::string> read_span_list(const nlohmann::json& value);
// null is no tail.
std::expected<std::optional<UnknownTail>, std::string> read_unknown_tail(
    const nlohmann::json& value);
// A JSON string holding a canonical frame coordinate (common::parse_frame_coordinate's messages).
std::expected<std::uint64_t, std::string> read_frame_coordinate(const nlohmann::json& value);

}  // namespace store

template <>
struct common::RecordSchema<store::UnknownTail> {
  using T = store::UnknownTail;
  static constexpr std::string_view name = "UnknownTail";
  static constexpr auto fields = std::make_tuple(
      common::field_with<&T::first_file_frame, common::FrameCoordinate>("first_file_frame"),
      common::field_with<&T::frames, common::FrameCoordinate>("frames"),
      common::field<&T::reason>("reason"));
};

template <>
struct common::RecordSchema<store::Span> {
  using S = store::Span;
  using FC = common::FrameCoordinate;
  static constexpr std::string_view name = "Span";
  static constexpr auto fields =
      std::make_tuple(common::field_with<&S::file_frame_start, FC>("file_frame_start"),
                      common::field_with<&S::frames, FC>("frames"),
                      common::field_with<&S::delivery_sample_start, FC>("delivery_sample_start"),
                      common::field<&S::source>("source"));
};

// "unknown_tail" may be left out of the object; the array holds all eight, the tail maybe null.
template <>
struct common::RecordSchema<store::Evidence> {
  using E = store::Evidence;
  static constexpr std::string_view name = "Evidence";
  static constexpr auto fields =
      std::make_tuple(common::field<&E::schema_version>("schema_version"),
                      common::field<&E::output_definition>("output_definition"),
                      common::field_with<&E::total_frames, common::FrameCoordinate>("total_frames"),
                      common::field<&E::spans>("spans"),
                      common::field<&E::unknown_tail>("unknown_tail", common::Presence::Defaulted),
                      common::field<&E::sender_incarnation_known>("sender_incarnation_known"),
                      common::field<&E::global_rtp_era_known>("global_rtp_era_known"),
                      common::field<&E::absolute_time_mapping>("absolute_time_mapping"));
};
