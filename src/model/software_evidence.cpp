// Software source evidence windows. Each problem interrupts the source with its own sentence
// and skips the window at fault; nothing here fails.
#include "model/software_evidence.hpp"

#include <limits>

#include "model/native.hpp"

namespace model {
namespace {

// Fixed sentences.
constexpr std::string_view kIdentityMismatch = "HTTP evidence identity mismatch";
constexpr std::string_view kBoundaryChanged = "HTTP evidence identity or metadata boundary changed";
constexpr std::string_view kReplayed = "replayed or regressed HTTP evidence rejected";
constexpr std::string_view kInvalidEvidence = "invalid or stale HTTP evidence";
constexpr std::string_view kEvidenceGap = "HTTP ordered evidence gap";
constexpr std::string_view kChannelUnavailable = "channel unavailable in observed HTTP media";
constexpr std::string_view kHttpFreshnessExpired = "HTTP observation freshness expired";
constexpr std::string_view kWarmingUp = "warming_up";

constexpr std::uint64_t kEvidenceFreshNs = 500'000'000;
constexpr std::uint32_t kDefaultSoftwareRate = 48000;

bool window_well_formed(const SoftwareWindow& w, std::uint32_t rate, std::uint64_t channels,
                        std::uint64_t now) {
  return w.end_frame >= w.start_frame && w.sample_rate == rate && w.counter_sample_rate == rate &&
         w.end_frame - w.start_frame == rate / 10 && w.channels == channels &&
         w.end_ns >= w.start_ns && now >= w.end_ns && now - w.start_ns <= kEvidenceFreshNs;
}

bool window_replayed(const SoftwareWindow& w, const SoftwareLastWindow& last) {
  return w.epoch == last.epoch && (w.sequence <= last.sequence || w.start_frame < last.end_frame);
}

bool window_contiguous(const SoftwareWindow& w, const SoftwareLastWindow& last) {
  return w.epoch == last.epoch && w.sequence == last.sequence + 1 &&
         w.start_frame == last.end_frame && w.start_ns >= last.start_ns &&
         w.start_ns - last.start_ns <= kEvidenceFreshNs && w.identity == last.identity;
}

std::optional<double> channel_value(const std::vector<std::optional<double>>& values,
                                    std::uint64_t channel) {
  return channel <= values.size() ? values[channel - 1] : std::nullopt;
}

void append_events(std::vector<Event>& to, std::vector<Event>&& from) {
  for (Event& e : from) to.push_back(std::move(e));
}

// The channel holds and the repeated-content step of one accepted window.
void evaluate_software_window(SoftwareSource& source, const SoftwareWindow& w, std::uint32_t rate,
                              std::uint64_t now, std::vector<Event>& events) {
  for (AlarmDetector& d : source.detectors) {
    if (!d.channel) continue;
    const std::uint64_t channel = *d.channel;
    if (channel > w.channels) {
      interrupt_detector(d, source.source_id, now, kChannelUnavailable, events);
      continue;
    }
    if (channel < 1 || channel > kSoftwareChannels || channel > source.thresholds.size())
      construction_fault("software channel detector outside channels 1 and 2");
    const ChannelThresholds& t = source.thresholds[channel - 1];
    if (d.kind == AlarmKind::Silence) {
      const std::optional<double> power = channel_value(w.power_db, channel);
      apply_hold_window(d, source.source_id,
                        HoldWindow{.raise_hold_ns = t.silence_raise_ns,
                                   .clear_hold_ns = t.silence_clear_ns,
                                   .window_start_ns = w.start_ns,
                                   .window_end_ns = w.end_ns,
                                   .raise_met = !power || *power < t.silence_raise_dbfs,
                                   .clear_met = power && *power > t.silence_clear_dbfs},
                        now, events);
    } else {
      const std::optional<double> peak = channel_value(w.peak_dbfs, channel);
      apply_hold_window(d, source.source_id,
                        HoldWindow{.raise_hold_ns = t.near_full_scale_raise_ns,
                                   .clear_hold_ns = t.near_full_scale_clear_ns,
                                   .window_start_ns = w.start_ns,
                                   .window_end_ns = w.end_ns,
                                   .raise_met = peak && *peak >= t.near_full_scale_dbfs,
                                   .clear_met = !peak || *peak < t.near_full_scale_dbfs},
                        now, events);
    }
  }
  LiveAnalysisWindow analysis = w.analysis;
  if (source.accumulated_frames < 3ULL * rate) analysis.status = std::string(kWarmingUp);
  source.repeated_content.candidate_frames =
      repeat_candidate_frames(rate, source.repeated_content.repeat_period_ms);
  if (source.detectors.size() > kSoftwareChannelDetectors) {
    std::span<AlarmDetector> live(source.detectors);
    evaluate_live_analysis(source.source_id, live.subspan(kSoftwareChannelDetectors),
                           source.repeated_content, source.applied_settings, analysis, now, events);
  }
}

}  // namespace

bool same_media_identity(const SoftwareMediaIdentity& a, const SoftwareMediaIdentity& b) {
  return a == b;
}

void stamp_software_context(const SoftwareSource& source, std::span<Event> events) {
  for (Event& e : events) {
    if (source.context) e.software = source.context;
    e.audio_anchor.reset();
  }
}

std::vector<Event> interrupt_software_source(SoftwareSource& source, std::uint64_t now,
                                             std::string_view message) {
  std::vector<Event> events;
  for (AlarmDetector& d : source.detectors)
    interrupt_detector(d, source.source_id, now, message, events);
  source.last_window.reset();
  source.repeated_content.epoch_identity.reset();
  source.repeated_content.window_index = 0;
  source.repeated_content.candidate_frames = 0;
  source.accumulated_frames = 0;
  source.observation_ns.reset();
  stamp_software_context(source, events);
  return events;
}

std::vector<Event> ingest_software_window(StatusModel& model, const SoftwareEvidence& evidence,
                                          std::uint8_t fetch_marker, std::uint64_t epoch_value,
                                          std::span<const SoftwareWindow> windows,
                                          std::uint64_t now) {
  std::vector<Event> events;
  if (!check_monotonic_progress(model, now, events)) return events;
  auto found = model.software_sources.find(evidence.source_id);
  if (found == model.software_sources.end()) return events;
  SoftwareSource& source = found->second;
  if (evidence.source_id != source.source_id || evidence.kind != source.kind) {
    append_events(events, interrupt_software_source(source, now, kIdentityMismatch));
    return events;
  }
  const bool unchanged = source.media_identity &&
                         same_media_identity(*source.media_identity, evidence.media) &&
                         source.fetch_marker == fetch_marker && source.epoch_value == epoch_value;
  if (!unchanged) {
    append_events(events, interrupt_software_source(source, now, kBoundaryChanged));
    source.media_identity = evidence.media;
    source.context = evidence.context;
    source.fetch_marker = fetch_marker;
    source.epoch_value = epoch_value;
  }

  const std::uint32_t rate =
      evidence.media.audio ? evidence.media.audio->sample_rate : kDefaultSoftwareRate;
  const std::uint64_t channels = evidence.media.audio ? evidence.media.audio->channels : 2;
  for (const SoftwareWindow& w : windows) {
    const std::size_t first = events.size();
    const bool well_formed = window_well_formed(w, rate, channels, now);
    if (source.last_window) {
      if (window_replayed(w, *source.last_window)) {
        append_events(events, interrupt_software_source(source, now, kReplayed));
        continue;
      }
      if (!well_formed) {
        append_events(events, interrupt_software_source(source, now, kInvalidEvidence));
        continue;
      }
      if (!window_contiguous(w, *source.last_window))
        append_events(events, interrupt_software_source(source, now, kEvidenceGap));
    } else if (!well_formed) {
      append_events(events, interrupt_software_source(source, now, kInvalidEvidence));
      continue;
    }
    source.last_window = SoftwareLastWindow{.epoch = w.epoch,
                                            .sequence = w.sequence,
                                            .end_frame = w.end_frame,
                                            .start_ns = w.start_ns,
                                            .identity = w.identity};
    const std::uint64_t frames = w.end_frame - w.start_frame;
    source.accumulated_frames = source.accumulated_frames > UINT64_MAX - frames
                                    ? UINT64_MAX
                                    : source.accumulated_frames + frames;
    source.observation_ns = w.start_ns;
    evaluate_software_window(source, w, rate, now, events);
    stamp_software_context(source, std::span<Event>(events).subspan(first));
  }
  return events;
}

std::vector<Event> expire_software_observation(SoftwareSource& source, std::uint64_t now) {
  std::vector<Event> events;
  if (source.observation_ns &&
      (now < *source.observation_ns || now - *source.observation_ns > kEvidenceFreshNs)) {
    events = interrupt_software_source(source, now, kHttpFreshnessExpired);
  }
  const std::size_t first = events.size();
  for (AlarmDetector& d : source.detectors) expire_mute(d, source.source_id, now, events);
  stamp_software_context(source, std::span<Event>(events).subspan(first));
  return events;
}

}  // namespace model
