// The segment manifest, the JSON document beside every archived PCM segment, as the inventory
// commit reads it from a parsed value: an object of its 35 members by name (eight may be left
// out; every other key required; an unknown one refused), or the positional array of its values,
// whose last three may be left off. Types only: the relations between members and the forms of
// the texts are the segment writer's checks. The observer timing is held as parsed for the
// recorder's own reader. Plain values; pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/programme.hpp"
#include "common/record.hpp"
#include "store/archive_media.hpp"
#include "store/lineage.hpp"
#include "store/manifest.hpp"
#include "store/segment_ownership.hpp"
#include "store/tags.hpp"

namespace store {

inline constexpr std::string_view kObserverTimingName = "ObserverTiming";

struct SegmentManifest {
  std::optional<common::ProgrammeIdentity> programme;
  std::uint32_t version = 0;
  std::string segment_id;
  std::string audio_file;
  std::string source_id;
  std::string engine_run;  // empty when the manifest names none
  std::optional<SoftwareProducer> producer;
  std::uint64_t pcm_epoch = 0;
  PcmSampleFormat format = PcmSampleFormat::L16;
  std::string pcm_encoding;
  std::uint64_t channels = 0;
  std::uint64_t sample_rate = 0;
  std::uint64_t first_sample_position = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t first_sequence_frame_offset = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t first_block_monotonic_ns = 0;
  std::uint64_t host_observed_unix_ms = 0;
  std::string host_observation_point;
  std::string timing_quality;
  std::vector<Gap> gaps_before;
  std::string engine_corrections;
  std::string pcm_validity_policy;
  std::uint64_t concealed_frames_archived = 0;
  std::optional<std::uint64_t> excluded_concealed_frames;
  std::string capture_point;
  bool complete = false;
  std::string namespace_durability;
  std::string durability;
  std::optional<Ownership> retention;
  std::optional<HeldRecord> observer_timing;
  std::optional<Evidence> source_lineage;
  std::optional<CompletionClock> completion_clock;
};

// An object or an array; anything else, null included, expects "struct Manifest".
std::expected<SegmentManifest, std::string> read_segment_manifest_value(
    const nlohmann::json& value);
// The programme identity record ("Identity") from a parsed value; null refused (a caller whose
// programme is optional maps null to none first).
std::expected<common::ProgrammeIdentity, std::string> read_programme_identity(
    const nlohmann::json& value);

// A text that is left out of the written record when it is empty.
struct OmittedWhenEmpty {
  static common::ReadStatus read(const common::JsonNode& n, std::string& out) {
    return common::JsonCodec<std::string>::read(n, out);
  }
  static void write(common::JsonWriter& w, const std::string& v) { w.string(v); }
  static bool omitted(const std::string& v) { return v.empty(); }
};

}  // namespace store

// Written as the record encoding: declaration order, with the programme, the producer, the
// observer timing, the lineage, the completion clock and an empty run left out; the excluded
// count and the retention always (null when absent).
template <>
struct common::RecordSchema<store::SegmentManifest> {
  using M = store::SegmentManifest;
  static constexpr auto O = common::Presence::Omitted;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::make_tuple(
      common::field<&M::programme>("programme", O), common::field<&M::version>("version"),
      common::field<&M::segment_id>("segment_id"), common::field<&M::audio_file>("audio_file"),
      common::field<&M::source_id>("source_id"),
      common::field_with<&M::engine_run, store::OmittedWhenEmpty>("engine_run", O),
      common::field<&M::producer>("producer", O), common::field<&M::pcm_epoch>("pcm_epoch"),
      common::field<&M::format>("format"), common::field<&M::pcm_encoding>("pcm_encoding"),
      common::field<&M::channels>("channels"), common::field<&M::sample_rate>("sample_rate"),
      common::field<&M::first_sample_position>("first_sample_position"),
      common::field<&M::first_sequence>("first_sequence"),
      common::field<&M::first_sequence_frame_offset>("first_sequence_frame_offset"),
      common::field<&M::frames>("frames"), common::field<&M::bytes>("bytes"),
      common::field<&M::sha256>("sha256"),
      common::field<&M::first_block_monotonic_ns>("first_block_monotonic_ns"),
      common::field<&M::host_observed_unix_ms>("host_observed_unix_ms"),
      common::field<&M::host_observation_point>("host_observation_point"),
      common::field<&M::timing_quality>("timing_quality"),
      common::field<&M::gaps_before>("gaps_before"),
      common::field<&M::engine_corrections>("engine_corrections"),
      common::field<&M::pcm_validity_policy>("pcm_validity_policy"),
      common::field<&M::concealed_frames_archived>("concealed_frames_archived"),
      common::field<&M::excluded_concealed_frames>("excluded_concealed_frames", D),
      common::field<&M::capture_point>("capture_point"), common::field<&M::complete>("complete"),
      common::field<&M::namespace_durability>("namespace_durability"),
      common::field<&M::durability>("durability"), common::field<&M::retention>("retention", D),
      common::field_with<&M::observer_timing,
                         common::OptionalOf<store::HeldRecordOf<store::kObserverTimingName>>>(
          "observer_timing", O),
      common::field<&M::source_lineage>("source_lineage", O),
      common::field<&M::completion_clock>("completion_clock", O));
};

// The object by the schema above; the array by position (below).
template <>
struct common::JsonCodec<store::SegmentManifest> {
  static ReadStatus read(const JsonNode& n, store::SegmentManifest& out);
  static void write(JsonWriter& w, const store::SegmentManifest& v) { write_record(w, v); }
};
