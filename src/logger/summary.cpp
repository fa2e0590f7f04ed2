// The view copies members one by one; the nested records go through their own writers and are
// parsed back into values, which is where a held record that repeats a member is refused.
#include "logger/summary.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/record.hpp"

namespace logger {
namespace {

template <class T>
std::expected<nlohmann::json, std::string> nested_value(const T& record) {
  return common::parse_json_value(common::write_json_text(record));
}

std::expected<nlohmann::json, std::string> held_value(const store::HeldRecord& record) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  store::write_held_record(w, record);
  return common::parse_json_value(text);
}

nlohmann::json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace

SegmentSummary segment_summary_of(const store::SegmentManifest& m, std::string integrity,
                                  std::string availability,
                                  std::optional<std::string> restoration) {
  return SegmentSummary{.programme = m.programme,
                        .segment_id = m.segment_id,
                        .source_id = m.source_id,
                        .engine_run = m.engine_run,
                        .producer = m.producer,
                        .pcm_epoch = m.pcm_epoch,
                        .format = m.format,
                        .channels = m.channels,
                        .sample_rate = m.sample_rate,
                        .first_sample_position = m.first_sample_position,
                        .first_sequence = m.first_sequence,
                        .first_sequence_frame_offset = m.first_sequence_frame_offset,
                        .frames = m.frames,
                        .bytes = m.bytes,
                        .sha256 = m.sha256,
                        .host_observed_unix_ms = m.host_observed_unix_ms,
                        .first_block_monotonic_ns = m.first_block_monotonic_ns,
                        .gaps_before = m.gaps_before,
                        .timing_quality = m.timing_quality,
                        .capture_point = m.capture_point,
                        .integrity = std::move(integrity),
                        .availability = std::move(availability),
                        .restoration = std::move(restoration),
                        .observer_timing = m.observer_timing,
                        .completion_clock = m.completion_clock};
}

std::expected<nlohmann::json, std::string> segment_summary_to_value(SegmentSummary s) {
  nlohmann::json view = nlohmann::json::object();
  if (s.programme) view["programme"] = common::write_programme_value(*s.programme);
  view["segment_id"] = std::move(s.segment_id);
  view["source_id"] = std::move(s.source_id);
  if (!s.engine_run.empty()) view["engine_run"] = std::move(s.engine_run);
  if (s.producer) {
    auto producer = nested_value(*s.producer);
    if (!producer) return std::unexpected(std::move(producer.error()));
    view["producer"] = std::move(*producer);
  }
  view["pcm_epoch"] = s.pcm_epoch;
  view["format"] = common::enum_word(s.format);
  view["channels"] = s.channels;
  view["sample_rate"] = s.sample_rate;
  view["first_sample_position"] = s.first_sample_position;
  view["first_sequence"] = s.first_sequence;
  view["first_sequence_frame_offset"] = s.first_sequence_frame_offset;
  view["frames"] = s.frames;
  view["bytes"] = s.bytes;
  view["sha256"] = std::move(s.sha256);
  view["host_observed_unix_ms"] = s.host_observed_unix_ms;
  view["first_block_monotonic_ns"] = s.first_block_monotonic_ns;
  nlohmann::json gaps = nlohmann::json::array();
  for (const store::Gap& gap : s.gaps_before)
    gaps.push_back(
        nlohmann::json{{"reason", gap.reason},
                       {"frames", optional_number(gap.frames)},
                       {"first_sample_position", optional_number(gap.first_sample_position)}});
  view["gaps_before"] = std::move(gaps);
  view["timing_quality"] = std::move(s.timing_quality);
  view["capture_point"] = std::move(s.capture_point);
  view["integrity"] = std::move(s.integrity);
  view["availability"] = std::move(s.availability);
  if (s.restoration) view["restoration"] = std::move(*s.restoration);
  if (s.observer_timing) {
    auto timing = held_value(*s.observer_timing);
    if (!timing) return std::unexpected(std::move(timing.error()));
    view["observer_timing"] = std::move(*timing);
  }
  if (s.completion_clock) {
    auto clock = nested_value(*s.completion_clock);
    if (!clock) return std::unexpected(std::move(clock.error()));
    view["completion_clock"] = std::move(*clock);
  }
  return view;
}

}  // namespace logger
