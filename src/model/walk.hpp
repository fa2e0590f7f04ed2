// The detector walk: the one fixed order in which every alarm detector of a native source is
// visited (silence, near full scale, live analysis, the programmes in key order, the stream
// detector, then the leg detectors), with the rules that leave whole parts out: the audio
// lists and the programmes only for a decoded source, the legs only for a source with a second
// leg. Every status document, digest and identity check that counts or lists a source's
// detectors walks them this way. The walk borrows the source record: it lives only while the
// caller holds the model's lock, and it allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/status.hpp"

namespace model {

struct SourceView;

// Where a row comes from; also how its observation is judged.
enum class RowClass : std::uint8_t {
  Stream = 0,
  LegB = 1,
  Silence = 2,
  NearFullScale = 3,
  LiveAnalysis = 4,
  Programme = 5,
  Software = 6,
};

// One detector as the walk yields it; borrows from the detector.
struct DetectorRow {
  std::optional<std::uint64_t> channel;
  std::string_view alarm_id;
  std::string_view kind;
  const common::ProgrammeIdentity* programme = nullptr;
  std::uint64_t hold_evidence_ms = 0;  // valid audio of the running hold, whole milliseconds
  std::optional<std::uint64_t> mute_until;
  bool acknowledged = false;
  bool observed = false;
  DetectorState state = DetectorState::Disabled;
  RowClass row_class = RowClass::Stream;
  const AlarmDetector* detector = nullptr;

  // Active or pending_clear.
  bool active() const { return is_raised(state); }
};

DetectorRow detector_row(const AlarmDetector& detector, RowClass row_class);

// Whether a kind is one of the seven live-analysis (audio) kinds.
bool is_audio_kind(std::string_view kind);

// Rows left: an exact lower bound over the front parts and, unless it would overflow, an upper
// bound that adds the legs still to come. For sizing buffers only.
struct WalkSizeHint {
  std::size_t lower = 0;
  std::optional<std::size_t> upper;
};

class DetectorWalk {
 public:
  explicit DetectorWalk(const NativeSourceModel& source);

  // The next row, or none at the end: the front parts, then the legs.
  std::optional<DetectorRow> next();
  // Skips up to n rows; 0 when n were skipped, else how many were missing.
  std::size_t advance_by(std::size_t n);
  // Skips n rows, then as next.
  std::optional<DetectorRow> nth(std::size_t n);
  WalkSizeHint size_hint() const;

  // The front parts alone (audio lists, programmes, stream detector).
  std::optional<DetectorRow> front_next();
  // The leg part alone; callers step it after the front parts.
  std::optional<DetectorRow> leg_next();

  bool front_included() const { return front_included_; }
  bool leg_included() const { return leg_included_; }

 private:
  enum class Part : std::uint8_t { Silence, NearFullScale, LiveAnalysis, Programmes, Stream, Done };

  std::size_t front_remaining() const;

  const NativeSourceModel* source_;
  bool front_included_;
  bool leg_included_;
  Part part_ = Part::Silence;
  std::size_t index_ = 0;  // within the current list
  std::map<std::string, ProgrammeDetectors>::const_iterator programme_;
  std::size_t leg_index_ = 0;
};

// The walk over a source view's detectors, positioned before its first row.
DetectorWalk start_detector_walk(const SourceView& view);

// The number of rows the source's walk yields.
std::uint64_t count_source_detectors(const SourceView& view);

}  // namespace model
