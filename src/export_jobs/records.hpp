// Records of the PCM exports that other documents embed: the PCM context of a recording that takes
// part in a comparison or assembly, the pieces an assembly or finite read is cut into, and the
// recorder run with its member recordings. Compact writers emit members in the order listed;
// value builders make object values, whose members come out sorted by name. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "model/pcm_binding.hpp"

namespace export_jobs {

// Frames or source ticks [start, end).
struct FrameRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  bool operator==(const FrameRange&) const = default;
};

// One recording as it takes part in PCM work.
struct PcmContext {
  std::string context_sha256;
  std::string manifest_sha256;
  std::string wav_sha256;
  model::PcmSourceBinding domain;
  FrameRange source_ticks;
  std::uint64_t file_frame_offset = 0;
  std::uint64_t original_container_bytes = 0;
  bool discontinuity_at_start = false;

  bool operator==(const PcmContext&) const = default;
};

// Which recording supplies a piece.
enum class PieceMember : std::uint8_t { A0, Survivor, A1, Single };

// A stretch of one recording, placed on the axis of the read it belongs to.
struct FinitePcmPiece {
  PcmContext original_span;
  std::uint64_t original_container_bytes = 0;
  FrameRange span;  // written as "axis"
  PieceMember member = PieceMember::Single;
  std::string manifest_sha256;
  std::string wav_sha256;
  std::string context_sha256;
  std::uint64_t file_frame_offset = 0;
  std::uint64_t frames = 0;
  model::PcmSourceBinding source_domain;
  FrameRange source_ticks;

  bool operator==(const FinitePcmPiece&) const = default;
};

// The context as one compact object, the value of whatever w is writing.
void write_pcm_context(common::JsonWriter& w, const PcmContext& context);
// "pieces":[...] into the object open on w; [] for no piece. Fails only when w's sink refuses.
common::IoResult<void> write_pieces_member(common::JsonWriter& w,
                                           std::span<const FinitePcmPiece> pieces);

// One recording of a recorder run.
struct RunMember {
  std::string recording_ref;
  std::uint64_t frames = 0;
  std::uint64_t original_bytes = 0;

  bool operator==(const RunMember&) const = default;
};

// A stretch of one source's PCM recorded under one definition.
struct Run {
  std::string run_ref;
  std::string definition_digest;
  std::string source_ref;
  std::optional<std::string> programme_ref;  // none: a plain source
  bool software_listener = false;            // "origin"
  bool is_l24 = false;                       // "pcm_format"
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<RunMember> members;
  std::uint64_t total_frames = 0;
  std::uint64_t original_bytes = 0;

  bool operator==(const Run&) const = default;
};

nlohmann::json run_value(const Run& run);
// Inserts "runs" with one object per run, in order ([] for none).
void insert_runs_value(nlohmann::json& object, std::span<const Run> runs);

}  // namespace export_jobs
