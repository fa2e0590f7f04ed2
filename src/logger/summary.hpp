// The summary view of a PCM segment that the archive's listings, bookmarks and evidence embed in
// place of the whole manifest: its identity, geometry and timing with the archive's judgement of
// the segment's integrity, availability and restoration. Built as a value tree, so its members
// serialise sorted by name. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/programme.hpp"
#include "store/segment_manifest.hpp"

namespace logger {

struct SegmentSummary {
  std::optional<common::ProgrammeIdentity> programme;
  std::string segment_id;
  std::string source_id;
  std::string engine_run;  // left out of the view when empty
  std::optional<store::SoftwareProducer> producer;
  std::uint64_t pcm_epoch = 0;
  store::PcmSampleFormat format = store::PcmSampleFormat::L16;
  std::uint64_t channels = 0;
  std::uint64_t sample_rate = 0;
  std::uint64_t first_sample_position = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t first_sequence_frame_offset = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t host_observed_unix_ms = 0;
  std::uint64_t first_block_monotonic_ns = 0;
  std::vector<store::Gap> gaps_before;
  std::string timing_quality;
  std::string capture_point;
  std::string integrity;  // the archive's texts
  std::string availability;
  std::optional<std::string> restoration;
  std::optional<store::HeldRecord> observer_timing;
  std::optional<store::CompletionClock> completion_clock;
};

// The summary of a manifest with the archive's three states.
SegmentSummary segment_summary_of(const store::SegmentManifest& manifest, std::string integrity,
                                  std::string availability, std::optional<std::string> restoration);

// The view as a JSON object, or the error of a nested record that cannot become a value (a held
// record that repeats a member).
std::expected<nlohmann::json, std::string> segment_summary_to_value(SegmentSummary summary);

}  // namespace logger
