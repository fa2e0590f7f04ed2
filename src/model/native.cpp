// Native source observation and the periodic pass. Every duration limit is inclusive as the
// checks state it; differences of readings are taken only after their order is known.
#include "model/native.hpp"

#include <cmath>
#include <limits>

#include "model/software_evidence.hpp"

namespace model {
namespace {

// Fixed sentences.
constexpr std::string_view kInvalidMeterWindow =
    "invalid, incomplete, discontinuous, or stale meter window";
constexpr std::string_view kDiscontinuousMeterWindow =
    "missing, repeated, or discontinuous meter window";
constexpr std::string_view kNoValidAudio = "no valid audio packet for at least two seconds";
constexpr std::string_view kPacketsResumed =
    "matching RTP packets resumed; PCM quality is evaluated independently";
constexpr std::string_view kLegRecovered =
    "redundant transport leg has supplied matching RTP for two seconds";
constexpr std::string_view kLegMissing =
    "redundant transport leg has no matching RTP for two seconds; this is not physical link "
    "status";
constexpr std::string_view kClockRegressed = "monotonic clock regressed";
constexpr std::string_view kClockRegressedEvent =
    "monotonic time regressed; observation continuity invalidated";
constexpr std::string_view kClockRegressionKind = "monotonic_clock_regression";
constexpr std::string_view kUnknownState = "unknown";
constexpr std::string_view kFreshnessExpired = "audio observation freshness expired";

constexpr std::uint64_t kMinWindowNs = 50'000'000;
constexpr std::uint64_t kMaxWindowNs = 200'000'000;
constexpr std::uint64_t kNativeObservationFreshNs = 500'000'000;
constexpr std::uint64_t kWindowContinuityNs = 5'000'000;
constexpr std::uint64_t kTelemetryFreshNs = 3'000'000'000;
constexpr std::uint64_t kStreamLossNs = 1'999'999'999;
constexpr std::uint64_t kLegMatchingNs = 2'000'000'000;
constexpr std::uint64_t kLegGapNs = 250'000'000;
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

bool is_measurable_rate(std::uint32_t rate) {
  return rate == 44100 || rate == 96000 || rate == 48000;
}

// Whether a reading lies at most `limit` before now and not after it.
bool within(std::optional<std::uint64_t> mark, std::uint64_t now, std::uint64_t limit) {
  return mark && *mark <= now && now - *mark <= limit;
}

bool meter_window_acceptable(const NativeSourceModel& s, const NativeMeterWindow& w,
                             std::uint64_t reported_ns, std::uint64_t now) {
  if (s.last_window_sequence && w.sequence <= *s.last_window_sequence) return false;
  if (s.last_window_end_ns && w.start_ns < *s.last_window_end_ns) return false;
  if (!is_measurable_rate(s.sample_rate) || !w.valid || w.frames != s.sample_rate / 10)
    return false;
  if (s.channel_count != w.peaks.size() || s.channel_count != w.sums.size()) return false;
  if (w.start_ns >= w.end_ns) return false;
  const std::uint64_t duration = w.end_ns - w.start_ns;
  if (duration < kMinWindowNs || duration > kMaxWindowNs) return false;
  if (now < w.end_ns || reported_ns < w.end_ns || now - w.end_ns > kNativeObservationFreshNs)
    return false;
  const std::uint64_t full_scale = s.wide_samples ? 8'388'608 : 32'768;
  for (std::size_t c = 0; c < w.peaks.size(); ++c) {
    const std::uint64_t peak = w.peaks[c];
    const unsigned __int128 peak_squared = static_cast<unsigned __int128>(peak) * peak;
    if (peak > full_scale || w.sums[c] < peak_squared ||
        w.sums[c] > peak_squared * static_cast<unsigned __int128>(w.frames))
      return false;
  }
  return s.last_meter_report_ns && w.end_ns <= *s.last_meter_report_ns &&
         *s.last_meter_report_ns <= now && now - *s.last_meter_report_ns <= kNativeObservationFreshNs;
}

bool meter_window_follows(const NativeSourceModel& s, const NativeMeterWindow& w) {
  if (s.last_window_sequence && w.sequence != *s.last_window_sequence + 1) return false;
  if (s.last_window_end_ns && (w.start_ns < *s.last_window_end_ns ||
                               w.start_ns - *s.last_window_end_ns > kWindowContinuityNs))
    return false;
  return true;
}

bool native_observation_fresh(const NativeSourceModel& s, std::uint64_t now) {
  if (!s.decoded || s.suspended || !within(s.last_packet_ns, now, kTelemetryFreshNs)) return false;
  if (!within(s.last_window_end_ns, now, kNativeObservationFreshNs)) return false;
  if (!within(s.last_meter_report_ns, now, kNativeObservationFreshNs)) return false;
  for (const ChannelMeter& meter : s.channel_meters)
    if (!meter.fresh) return false;
  return true;
}

// A source's packets are not current: no packet, a packet after now, one older than 3 s, or a
// suspended observation.
bool packets_stale(const NativeSourceModel& s, std::uint64_t now) {
  return !s.last_packet_ns || now < *s.last_packet_ns ||
         now - *s.last_packet_ns > kTelemetryFreshNs || s.suspended;
}

template <class Fn>
void for_each_native_detector(NativeSourceModel& s, Fn&& fn) {
  fn(s.stream_detector);
  for (AlarmDetector& d : s.legs) fn(d);
  for (AlarmDetector& d : s.silence_detectors) fn(d);
  for (AlarmDetector& d : s.near_full_scale_detectors) fn(d);
  for (AlarmDetector& d : s.live_analysis_detectors) fn(d);
  for (auto& [id, record] : s.programmes)
    for (AlarmDetector& d : record.detectors) fn(d);
}

}  // namespace

void check_meter_window(NativeSourceModel& source, const NativeMeterWindow& window,
                        std::uint64_t reported_ns, std::uint64_t now, std::vector<Event>& events) {
  if (!meter_window_acceptable(source, window, reported_ns, now)) {
    interrupt_native_source(source, now, kInvalidMeterWindow, events);
    return;
  }
  if (!meter_window_follows(source, window))
    interrupt_native_source(source, now, kDiscontinuousMeterWindow, events);

  const std::size_t channels = window.peaks.size();
  if (source.thresholds.size() < channels || source.silence_detectors.size() < channels ||
      source.near_full_scale_detectors.size() < channels || source.channel_meters.size() < channels)
    construction_fault("native source channel lists shorter than its channel count");

  const bool wide = source.wide_samples;
  const double full_scale = wide ? 8'388'608.0 : 32'768.0;
  const double full_scale_squared = wide ? 70368744177664.0 : 1073741824.0;  // 2^46, 2^30
  const double frames = static_cast<double>(window.frames);
  for (std::size_t c = 0; c < channels; ++c) {
    const std::uint32_t peak = window.peaks[c];
    const std::uint64_t sum = window.sums[c];
    const bool peak_valid = peak > 0;
    const bool power_valid = sum > 0;
    const double peak_dbfs = peak_valid ? 20.0 * std::log10(peak / full_scale) : kMinusInfinity;
    const double power_db =
        power_valid ? 10.0 * std::log10(static_cast<double>(sum) / frames / full_scale_squared)
                    : kMinusInfinity;
    const ChannelThresholds& t = source.thresholds[c];
    apply_hold_window(
        source.silence_detectors[c], source.source_id,
        HoldWindow{.raise_hold_ns = t.silence_raise_ns,
                   .clear_hold_ns = t.silence_clear_ns,
                   .window_start_ns = window.start_ns,
                   .window_end_ns = window.end_ns,
                   .raise_met =
                       power_db<t.silence_raise_dbfs, .clear_met = power_db> t.silence_clear_dbfs},
        now, events);
    apply_hold_window(source.near_full_scale_detectors[c], source.source_id,
                      HoldWindow{.raise_hold_ns = t.near_full_scale_raise_ns,
                                 .clear_hold_ns = t.near_full_scale_clear_ns,
                                 .window_start_ns = window.start_ns,
                                 .window_end_ns = window.end_ns,
                                 .raise_met = peak_dbfs >= t.near_full_scale_dbfs,
                                 .clear_met = peak_dbfs < t.near_full_scale_dbfs},
                      now, events);
    source.channel_meters[c] = ChannelMeter{.peak_valid = peak_valid,
                                            .peak_dbfs = peak_dbfs,
                                            .power_valid = power_valid,
                                            .power_db = power_db,
                                            .digital_silence = sum == 0,
                                            .fresh = true};
  }
  source.last_window_sequence = window.sequence;
  source.last_window_start_ns = window.start_ns;
  source.last_window_end_ns = window.end_ns;
  source.last_window_frames = window.frames;
  source.interrupted = false;
}

void evaluate_stream_loss(NativeSourceModel& source, std::uint64_t now,
                          std::vector<Event>& events) {
  if (!source.monitoring_enabled) return;
  AlarmDetector& d = source.stream_detector;
  if (packets_stale(source, now)) {
    d.observed = false;
    return;
  }
  if (!source.observation_started_ns && !source.last_valid_audio_ns) return;
  const std::uint64_t reference =
      source.last_valid_audio_ns ? *source.last_valid_audio_ns : *source.observation_started_ns;
  d.observed = true;
  const std::uint64_t silent_for = now > reference ? now - reference : 0;
  if (silent_for > kStreamLossNs) {
    set_detector_state(d, source.source_id, DetectorState::Active, now, kNoValidAudio, events);
  } else if (source.last_valid_audio_ns && !source.stream_loss_held &&
             d.state != DetectorState::Inactive) {
    set_detector_state(d, source.source_id, DetectorState::Inactive, now, kPacketsResumed, events);
  }
}

void evaluate_transport_legs(NativeSourceModel& source, std::uint64_t now,
                             std::vector<Event>& events) {
  if (!source.monitoring_enabled || !source.config.leg_b) return;
  if (packets_stale(source, now)) {
    source.leg_recovery_since = {};
    for (AlarmDetector& d : source.legs) d.observed = false;
    return;
  }
  if (!source.leg_observations || source.leg_observations->empty()) return;
  const bool grace_passed = source.observation_started_ns &&
                            now >= *source.observation_started_ns &&
                            now - *source.observation_started_ns > kStreamLossNs;
  const std::size_t legs =
      std::min({source.leg_observations->size(), source.legs.size(), std::size_t{2}});
  for (std::size_t leg = 0; leg < legs; ++leg) {
    AlarmDetector& d = source.legs[leg];
    const LegObservation& l = (*source.leg_observations)[leg];
    std::optional<std::uint64_t>& recovery = source.leg_recovery_since[leg];
    d.observed = true;
    const bool matching =
        l.has_matching && now >= l.last_matching_ns && now - l.last_matching_ns < kLegMatchingNs;
    if (matching) {
      if (!is_raised(d.state)) continue;
      if (now - l.last_matching_ns > kLegGapNs) {
        recovery.reset();
      } else if (!recovery) {
        recovery = now;
      } else if (now >= *recovery && now - *recovery > kStreamLossNs) {
        set_detector_state(d, source.source_id, DetectorState::Inactive, now, kLegRecovered,
                           events);
        recovery.reset();
      }
    } else {
      recovery.reset();
      if (grace_passed)
        set_detector_state(d, source.source_id, DetectorState::Active, now, kLegMissing, events);
    }
  }
}

void interrupt_native_source(NativeSourceModel& source, std::uint64_t now, std::string_view message,
                             std::vector<Event>& events) {
  if (!source.interrupted) {
    if (source.continuity_generation == std::numeric_limits<std::uint64_t>::max()) {
      source.continuity_valid = false;
    } else {
      ++source.continuity_generation;
    }
    source.interrupted = true;
  }
  for (AlarmDetector& d : source.silence_detectors)
    interrupt_detector(d, source.source_id, now, message, events);
  for (AlarmDetector& d : source.near_full_scale_detectors)
    interrupt_detector(d, source.source_id, now, message, events);
  for (AlarmDetector& d : source.live_analysis_detectors)
    interrupt_detector(d, source.source_id, now, message, events);
  for (auto& [id, record] : source.programmes) {
    for (AlarmDetector& d : record.detectors)
      interrupt_detector(d, source.source_id, now, message, events);
  }
  for (ChannelMeter& meter : source.channel_meters) meter.fresh = false;
}

void stop_native_source(NativeSourceModel& source, std::uint64_t now, std::string_view message,
                        std::vector<Event>& events) {
  for_each_native_detector(source, [](AlarmDetector& d) { restart_occurrence(d); });
  interrupt_native_source(source, now, message, events);
  if (source.stream_identity) {
    source.stream_history.push_back(*source.stream_identity);
    while (source.stream_history.size() > kStreamHistoryLimit) source.stream_history.pop_front();
    source.stream_identity.reset();
  }
  source.stopped_at_ns = source.stopped_at_ns ? std::max(*source.stopped_at_ns, now) : now;
  source.stopped = true;
  source.last_packet_ns.reset();
  source.observation_started_ns.reset();
  source.last_valid_audio_ns.reset();
  source.last_meter_report_ns.reset();
  source.last_window_sequence.reset();
  source.last_window_start_ns.reset();
  source.last_window_end_ns.reset();
  source.last_window_frames.reset();
  source.leg_observations.reset();
  source.leg_recovery_since = {};
  source.suspended = true;
  AlarmDetector& stream = source.stream_detector;
  stream.observed = false;
  stream.hold_started_at.reset();
  stream.hold_valid_ns = 0;
  source.stream_loss_held = is_raised(stream.state);
}

std::vector<Event> interrupt_all_software_sources(StatusModel& model, std::uint64_t now,
                                                  std::string_view message) {
  std::vector<Event> events;
  for (auto& [id, source] : model.software_sources) {
    std::vector<Event> interrupted = interrupt_software_source(source, now, message);
    for (Event& e : interrupted) events.push_back(std::move(e));
  }
  return events;
}

bool check_monotonic_progress(StatusModel& model, std::uint64_t now, std::vector<Event>& events) {
  if (!model.has_last_now || now >= model.last_now) {
    model.last_now = now;
    model.has_last_now = true;
    return true;
  }
  for (Event& e : interrupt_all_software_sources(model, now, kClockRegressed))
    events.push_back(std::move(e));
  for (auto& [id, source] : model.native_sources) {
    interrupt_native_source(source, now, kClockRegressed, events);
    source.suspended = true;
    source.stream_detector.observed = false;
  }
  Event system;
  system.kind = std::string(kClockRegressionKind);
  system.state = std::string(kUnknownState);
  system.message = std::string(kClockRegressedEvent);
  system.monotonic_ns = now;
  events.push_back(std::move(system));
  return false;
}

std::vector<Event> run_periodic_checks(StatusModel& model, std::uint64_t now) {
  std::vector<Event> events;
  for (auto& [id, source] : model.software_sources) {
    for (Event& e : expire_software_observation(source, now)) events.push_back(std::move(e));
  }
  if (!check_monotonic_progress(model, now, events)) return events;
  for (auto& [id, source] : model.native_sources) {
    if (!native_observation_fresh(source, now))
      interrupt_native_source(source, now, kFreshnessExpired, events);
    evaluate_stream_loss(source, now, events);
    evaluate_transport_legs(source, now, events);
    for (AlarmDetector& d : source.silence_detectors) expire_mute(d, id, now, events);
    for (AlarmDetector& d : source.near_full_scale_detectors) expire_mute(d, id, now, events);
    for (AlarmDetector& d : source.live_analysis_detectors) expire_mute(d, id, now, events);
    for (auto& [programme_id, record] : source.programmes) {
      for (AlarmDetector& d : record.detectors) expire_mute(d, id, now, events);
    }
    expire_mute(source.stream_detector, id, now, events);
    for (AlarmDetector& d : source.legs) {
      if (d.state != DetectorState::Disabled) expire_mute(d, id, now, events);
    }
  }
  return events;
}

}  // namespace model
