// Records nested in a segment manifest: the gaps before a segment's audio, the output definition
// of its lineage evidence, and what is known of the packet stream behind each span of it. Read
// from parsed values (object or positional array), closed to unknown keys, no partial record on
// a failure; written with their members in declaration order. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/counters.hpp"
#include "common/record.hpp"
#include "store/tags.hpp"

namespace store {

// A run of frames missing before the segment's audio (an entry of "gaps_before").
struct Gap {
  std::string reason;  // any text, the empty one included
  std::optional<std::uint64_t> frames;
  std::optional<std::uint64_t> first_sample_position;

  bool operator==(const Gap&) const = default;
};

// The output stream whose PCM a segment holds. No value check beyond the types: the manifest's
// own reader and its writer decide what zero channels or an empty source id mean.
struct OutputDefinition {
  std::string source_id;
  std::string engine_run;
  std::uint64_t pcm_epoch = 0;              // frame coordinate
  std::uint64_t first_delivery_sample = 0;  // frame coordinate
  OutputKind output = OutputKind::Pcm;
  PcmSampleFormat format = PcmSampleFormat::L16;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;

  bool operator==(const OutputDefinition&) const = default;
};

// Why a span cannot be placed in its source's packet stream.
struct SourceKnowledgeUnknown {
  AppendRefusal reason = AppendRefusal::TimingNotProvided;

  bool operator==(const SourceKnowledgeUnknown&) const = default;
};

// How a span lines up with the delivering stream's packets and frames.
struct SourceKnowledgeOrdered {
  std::string binding_id;
  std::uint64_t declaration_revision = 0;  // frame coordinate form
  std::uint64_t timing_epoch = 0;          // frame coordinate form
  std::uint64_t first_source_frame = 0;    // frame coordinate
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::uint32_t first_packet_rtp = 0;
  std::uint16_t first_packet_sequence = 0;
  std::uint32_t packet_frame_offset = 0;
  std::uint32_t source_slice_offset = 0;
  bool discontinuity_at_start = false;

  bool operator==(const SourceKnowledgeOrdered&) const = default;
};

// The "source" of a span, tagged by "state": "unknown" or "ordered".
struct SourceKnowledge {
  using Unknown = SourceKnowledgeUnknown;
  using Ordered = SourceKnowledgeOrdered;
  std::variant<Unknown, Ordered> variant;

  bool operator==(const SourceKnowledge&) const = default;
};

// "gaps_before": an array (else "a sequence"), the first failing entry ends the read.
std::expected<std::vector<Gap>, std::string> read_gaps(const nlohmann::json& value);
std::expected<OutputDefinition, std::string> read_output_definition(const nlohmann::json& value);
std::expected<SourceKnowledge, std::string> read_source_knowledge(const nlohmann::json& value);

// The two variant bodies: the members beside "state" (an object) or the elements after it (an
// array). Every key required once, none other.
std::expected<SourceKnowledge::Unknown, common::JsonReadError> read_source_knowledge_unknown(
    const common::JsonNode& content);
std::expected<SourceKnowledge::Ordered, common::JsonReadError> read_source_knowledge_ordered(
    const common::JsonNode& content);

}  // namespace store

template <>
struct common::RecordSchema<store::Gap> {
  using G = store::Gap;
  static constexpr std::string_view name = "Gap";
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr auto fields =
      std::make_tuple(common::field<&G::reason>("reason"), common::field<&G::frames>("frames", D),
                      common::field<&G::first_sample_position>("first_sample_position", D));
};

template <>
struct common::RecordSchema<store::OutputDefinition> {
  using O = store::OutputDefinition;
  static constexpr std::string_view name = "OutputDefinition";
  static constexpr auto fields = std::make_tuple(
      common::field<&O::source_id>("source_id"), common::field<&O::engine_run>("engine_run"),
      common::field_with<&O::pcm_epoch, common::FrameCoordinate>("pcm_epoch"),
      common::field_with<&O::first_delivery_sample, common::FrameCoordinate>(
          "first_delivery_sample"),
      common::field<&O::output>("output"), common::field<&O::format>("format"),
      common::field<&O::channels>("channels"), common::field<&O::sample_rate>("sample_rate"));
};

template <>
struct common::RecordSchema<store::SourceKnowledgeUnknown> {
  static constexpr std::string_view name = "SourceKnowledge::Unknown";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields =
      std::make_tuple(common::field<&store::SourceKnowledgeUnknown::reason>("reason"));
};

template <>
struct common::RecordSchema<store::SourceKnowledgeOrdered> {
  using K = store::SourceKnowledgeOrdered;
  using FC = common::FrameCoordinate;
  static constexpr std::string_view name = "SourceKnowledge::Ordered";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields = std::make_tuple(
      common::field<&K::binding_id>("binding_id"),
      common::field_with<&K::declaration_revision, FC>("declaration_revision"),
      common::field_with<&K::timing_epoch, FC>("timing_epoch"),
      common::field_with<&K::first_source_frame, FC>("first_source_frame"),
      common::field<&K::ssrc>("ssrc"), common::field<&K::payload_type>("payload_type"),
      common::field<&K::first_packet_rtp>("first_packet_rtp"),
      common::field<&K::first_packet_sequence>("first_packet_sequence"),
      common::field<&K::packet_frame_offset>("packet_frame_offset"),
      common::field<&K::source_slice_offset>("source_slice_offset"),
      common::field<&K::discontinuity_at_start>("discontinuity_at_start"));
};

// {"state":"unknown","reason":...} or {"state":"ordered", the eleven members in order}.
template <>
struct common::JsonCodec<store::SourceKnowledge> {
  static ReadStatus read(const JsonNode& n, store::SourceKnowledge& out) {
    return store::read_tagged_variant(n, store::kSourceKnowledgeTags, out.variant);
  }
  static void write(JsonWriter& w, const store::SourceKnowledge& v) {
    store::write_tagged_variant(w, store::kSourceKnowledgeTags, v.variant);
  }
};
