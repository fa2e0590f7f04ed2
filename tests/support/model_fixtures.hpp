// Small status-model fixtures: native source declarations, a model with a shared occurrence
// counter, meter windows built from levels, and a compact way to compare event lists.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/source.hpp"
#include "model/detector.hpp"
#include "model/live_settings.hpp"
#include "model/native.hpp"
#include "model/status.hpp"
#include "notifications/detectors.hpp"

namespace test_support {

// An enabled, decoded L16 source at 48 kHz on 239.1.2.3 with the given channels.
inline config::SourceConfig native_source(std::string_view id, std::uint64_t channels = 2) {
  config::SourceConfig s;
  s.source_id = std::string(id);
  s.label = "Studio";
  s.channels = channels;
  s.sample_rate = 48000;
  s.samples_per_packet = 48;
  s.address = config::Ipv4Address{{239, 1, 2, 3}};
  s.port = 5004;
  s.payload_type = 96;
  s.media_interface = "eth0";
  return s;
}

inline std::shared_ptr<model::OccurrenceCounter> run_counter(std::uint8_t tag = 7) {
  model::RunIdentity run{};
  run.fill(tag);
  return std::make_shared<model::OccurrenceCounter>(run);
}

// A model with a shared counter and the given sources built as the server builds them.
inline model::StatusModel model_with(const std::vector<config::SourceConfig>& sources) {
  model::StatusModel m;
  m.occurrence_counter = run_counter();
  for (const config::SourceConfig& s : sources)
    model::add_native_source(m, notifications::build_native_detectors(s, m.occurrence_counter));
  return m;
}

// Marks every observation of the source as made at `at`: telemetry, packet, PCM and meter
// marks, and every channel meter fresh with a valid level.
inline void observe_at(model::NativeSourceModel& s, std::uint64_t at) {
  s.telemetry_ns = at;
  s.last_packet_ns = at;
  s.pcm_ns = at;
  s.last_meter_report_ns = at;
  s.live_analysis_ns = at;
  s.previously_observed = true;
  for (model::ChannelMeter& m : s.channel_meters) {
    m = model::ChannelMeter{.peak_valid = true,
                            .peak_dbfs = -12.5,
                            .power_valid = true,
                            .power_db = -20.25,
                            .digital_silence = false,
                            .fresh = true};
  }
}

// The seven source-scope live-analysis detectors, switched on (inactive).
inline void add_live_detectors(model::NativeSourceModel& s) {
  s.live_analysis_detectors =
      model::new_live_detectors(s.source_id, s.stream_detector.occurrence_counter);
  for (model::AlarmDetector& d : s.live_analysis_detectors)
    d.state = model::DetectorState::Inactive;
}

// The programme's seven detectors, switched on (inactive).
inline void add_programme(model::NativeSourceModel& s, const common::ProgrammeDefinition& p) {
  s.config.programmes.push_back(p);
  model::ProgrammeDetectors detectors = model::new_programme_detectors(
      p, s.source_id, s.channel_count, s.stream_detector.occurrence_counter);
  for (model::AlarmDetector& d : detectors.detectors) d.state = model::DetectorState::Inactive;
  s.programmes.insert_or_assign(p.programme_id, std::move(detectors));
}

inline common::ProgrammeDefinition stereo_programme(std::string id = "main",
                                                    std::string label = "Main mix") {
  return common::ProgrammeDefinition{.programme_id = std::move(id),
                                     .label = std::move(label),
                                     .channels = {1, 2},
                                     .layout = common::ChannelLayout::StereoLeftRight};
}

// One event as "kind state<-previous alarm_id: message" for compact comparisons.
inline std::string event_line(const model::Event& e) {
  return fmt::format("{} {}<-{} {}: {}", e.kind, e.state, e.previous_state.value_or("-"),
                     e.alarm_id.value_or("-"), e.message);
}

inline std::vector<std::string> event_lines(const std::vector<model::Event>& events) {
  std::vector<std::string> lines;
  for (const model::Event& e : events) lines.push_back(event_line(e));
  return lines;
}

// Peak and sum of squares of a channel whose 4800 samples all have the absolute value `level`.
struct ChannelLevel {
  std::uint32_t peak = 0;
  std::uint64_t sum = 0;
};
inline ChannelLevel constant_level(std::uint32_t level, std::uint64_t frames = 4800) {
  return {level, frames * static_cast<std::uint64_t>(level) * level};
}

// Meter windows of 100 ms back to back, with the peaks and sums they point at kept alive.
class MeterFeed {
 public:
  explicit MeterFeed(std::size_t channels) : peaks_(channels), sums_(channels) {}

  void set(std::size_t channel, ChannelLevel level) {
    peaks_[channel] = level.peak;
    sums_[channel] = level.sum;
  }
  void set_all(ChannelLevel level) {
    for (std::size_t c = 0; c < peaks_.size(); ++c) set(c, level);
  }

  // The window with this sequence, starting at start_ns.
  model::NativeMeterWindow window(std::uint64_t sequence, std::uint64_t start_ns) const {
    return model::NativeMeterWindow{.sequence = sequence,
                                    .start_ns = start_ns,
                                    .end_ns = start_ns + 100'000'000,
                                    .frames = 4800,
                                    .valid = true,
                                    .peaks = peaks_,
                                    .sums = sums_};
  }

  // Feeds the next window to the source as a fresh report (reported and checked at its end);
  // returns its events.
  std::vector<model::Event> feed(model::NativeSourceModel& source) {
    const model::NativeMeterWindow w = window(next_sequence_++, next_start_);
    next_start_ = w.end_ns;
    source.last_meter_report_ns = w.end_ns;
    std::vector<model::Event> events;
    model::check_meter_window(source, w, w.end_ns, w.end_ns, events);
    return events;
  }
  std::uint64_t next_start() const { return next_start_; }
  void start_at(std::uint64_t start_ns, std::uint64_t sequence) {
    next_start_ = start_ns;
    next_sequence_ = sequence;
  }

 private:
  std::vector<std::uint32_t> peaks_;
  std::vector<std::uint64_t> sums_;
  std::uint64_t next_sequence_ = 1;
  std::uint64_t next_start_ = 1'000'000'000;
};

}  // namespace test_support
