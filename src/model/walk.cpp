// The detector walk. Positions are indices into the source's lists and an iterator into its
// programme map, checked against the lists' lengths before every read, so no position can
// leave its list.
#include "model/walk.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "model/view.hpp"

namespace model {
namespace {

constexpr std::array<std::string_view, 7> kAudioKinds{
    "true_peak",       "loudness_low",    "loudness_high",    "repeated_audio",
    "phase_inversion", "missing_channel", "channel_imbalance"};

// A record built without detectors (an external entry without a definition) has no stream
// detector: its alarm ID is empty.
bool has_stream_row(const NativeSourceModel& source) {
  return !source.stream_detector.alarm_id.empty();
}

}  // namespace

DetectorRow detector_row(const AlarmDetector& detector, RowClass row_class) {
  return DetectorRow{.channel = detector.channel,
                     .alarm_id = detector.alarm_id,
                     .kind = alarm_kind_text(detector.kind),
                     .programme = detector.programme ? &*detector.programme : nullptr,
                     .hold_evidence_ms = detector.hold_valid_ns / 1'000'000,
                     .mute_until = detector.mute_until,
                     .acknowledged = detector.acknowledged,
                     .observed = detector.observed,
                     .state = detector.state,
                     .row_class = row_class,
                     .detector = &detector};
}

bool is_audio_kind(std::string_view kind) {
  return std::ranges::find(kAudioKinds, kind) != kAudioKinds.end();
}

DetectorWalk::DetectorWalk(const NativeSourceModel& source)
    : source_(&source),
      front_included_(!source.config.analysis.has_value()),
      leg_included_(source.config.leg_b.has_value()),
      programme_(source.programmes.begin()) {
  if (!front_included_) part_ = Part::Stream;
}

std::optional<DetectorRow> DetectorWalk::front_next() {
  for (;;) {
    switch (part_) {
      case Part::Silence:
        if (index_ < source_->silence_detectors.size())
          return detector_row(source_->silence_detectors[index_++], RowClass::Silence);
        part_ = Part::NearFullScale;
        index_ = 0;
        break;
      case Part::NearFullScale:
        if (index_ < source_->near_full_scale_detectors.size())
          return detector_row(source_->near_full_scale_detectors[index_++],
                              RowClass::NearFullScale);
        part_ = Part::LiveAnalysis;
        index_ = 0;
        break;
      case Part::LiveAnalysis:
        if (index_ < source_->live_analysis_detectors.size())
          return detector_row(source_->live_analysis_detectors[index_++], RowClass::LiveAnalysis);
        part_ = Part::Programmes;
        index_ = 0;
        break;
      case Part::Programmes:
        while (programme_ != source_->programmes.end()) {
          const std::vector<AlarmDetector>& list = programme_->second.detectors;
          if (index_ < list.size()) return detector_row(list[index_++], RowClass::Programme);
          ++programme_;
          index_ = 0;
        }
        part_ = Part::Stream;
        break;
      case Part::Stream:
        part_ = Part::Done;
        if (!has_stream_row(*source_)) break;
        return detector_row(source_->stream_detector, RowClass::Stream);
      case Part::Done:
        return std::nullopt;
    }
  }
}

std::optional<DetectorRow> DetectorWalk::leg_next() {
  if (!leg_included_ || leg_index_ >= source_->legs.size()) return std::nullopt;
  return detector_row(source_->legs[leg_index_++], RowClass::LegB);
}

std::optional<DetectorRow> DetectorWalk::next() {
  if (std::optional<DetectorRow> row = front_next()) return row;
  return leg_next();
}

std::size_t DetectorWalk::advance_by(std::size_t n) {
  // Linear in n; the rows are not built beyond the view of one detector each.
  for (std::size_t skipped = 0; skipped < n; ++skipped)
    if (!next()) return n - skipped;
  return 0;
}

std::optional<DetectorRow> DetectorWalk::nth(std::size_t n) {
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

std::size_t DetectorWalk::front_remaining() const {
  const std::size_t stream = has_stream_row(*source_) ? 1 : 0;
  std::size_t count = 0;
  switch (part_) {
    case Part::Silence:
      count += source_->silence_detectors.size() - index_;
      count += source_->near_full_scale_detectors.size();
      count += source_->live_analysis_detectors.size();
      for (const auto& [id, programme] : source_->programmes) count += programme.detectors.size();
      return count + stream;
    case Part::NearFullScale:
      count += source_->near_full_scale_detectors.size() - index_;
      count += source_->live_analysis_detectors.size();
      for (const auto& [id, programme] : source_->programmes) count += programme.detectors.size();
      return count + stream;
    case Part::LiveAnalysis:
      count += source_->live_analysis_detectors.size() - index_;
      for (const auto& [id, programme] : source_->programmes) count += programme.detectors.size();
      return count + stream;
    case Part::Programmes:
      for (auto it = programme_; it != source_->programmes.end(); ++it)
        count += it->second.detectors.size() - (it == programme_ ? index_ : 0);
      return count + stream;
    case Part::Stream:
      return stream;
    case Part::Done:
      return 0;
  }
  return 0;
}

WalkSizeHint DetectorWalk::size_hint() const {
  const std::size_t front = front_remaining();
  const std::size_t legs = leg_included_ ? source_->legs.size() - leg_index_ : 0;
  WalkSizeHint hint{.lower = front};
  if (legs <= std::numeric_limits<std::size_t>::max() - front) hint.upper = front + legs;
  return hint;
}

DetectorWalk start_detector_walk(const SourceView& view) {
  return DetectorWalk(view.definition());
}

std::uint64_t count_source_detectors(const SourceView& view) {
  DetectorWalk walk = start_detector_walk(view);
  std::uint64_t count = 0;
  while (walk.next()) ++count;
  return count;
}

}  // namespace model
