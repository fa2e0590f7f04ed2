// Live-analysis evaluation. The number formats of the measurement suffix are fixed decimals;
// a channel level that is not known reads "unknown".
#include "model/live_evaluation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace model {
namespace {

// Fixed sentences.
constexpr std::string_view kEpochGap = "live analysis epoch or window gap";
constexpr std::string_view kInsufficientEvidence = "insufficient live analysis evidence";
constexpr std::string_view kObserverSuffix = "; receive-point observer window, source UTC unknown";
constexpr std::string_view kBelowFloor = "below measurement floor";
constexpr std::string_view kUnknownValue = "unknown";

constexpr std::uint64_t kFixedRaiseHoldNs = 100'000'000;
constexpr std::uint64_t kMinRepeatPeriodMs = 2000;
constexpr std::uint64_t kMaxRepeatPeriodMs = 120000;
constexpr std::uint64_t kU64Limit = std::numeric_limits<std::uint64_t>::max();

std::uint64_t ms_to_ns(std::uint64_t ms) {
  return ms > kU64Limit / 1'000'000 ? kU64Limit : ms * 1'000'000;
}

// The period when it is an unsigned integer of the accepted range.
std::optional<std::uint64_t> accepted_period(const std::optional<double>& period) {
  if (!period || !std::isfinite(*period) || std::floor(*period) != *period) return std::nullopt;
  if (*period < kMinRepeatPeriodMs || *period > kMaxRepeatPeriodMs) return std::nullopt;
  return static_cast<std::uint64_t>(*period);
}

std::uint64_t observed_frame_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::string period_text(const std::optional<double>& period) {
  if (!period) return std::string(kUnknownValue);
  if (std::isfinite(*period) && std::floor(*period) == *period && std::fabs(*period) < 1e15)
    return fmt::format("{:.0f}", *period);
  return fmt::format("{}", *period);
}

std::string levels_text(const std::vector<std::optional<double>>& levels) {
  std::string out = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) out += ", ";
    out += levels[i] ? fmt::format("{:.1f}", *levels[i]) : std::string(kUnknownValue);
  }
  out += ']';
  return out;
}

struct WindowTerms {
  bool all_levels_usable = false;
  bool dead_channel = false;
  bool long_gap = false;
  std::optional<double> peak;
};

WindowTerms window_terms(const LiveAnalysisWindow& w, const LiveAnalysisSettings& s) {
  WindowTerms t;
  t.all_levels_usable = w.lowest_level && w.highest_level && *w.lowest_level >= s.floor_dbfs &&
                        *w.highest_level >= s.floor_dbfs;
  t.dead_channel = w.lowest_level && w.highest_level && *w.highest_level > s.floor_dbfs + 10.0 &&
                   *w.lowest_level < s.floor_dbfs;
  t.long_gap = w.missing_or_silent_frames >= 3ULL * w.sample_rate;
  for (const std::optional<double>& p : w.true_peaks) {
    if (p && (!t.peak || *p > *t.peak)) t.peak = *p;
  }
  return t;
}

struct Evidence {
  bool suffices = false;
  bool raise_met = false;
  bool clear_met = false;
};

Evidence evidence_for(AlarmKind kind, const LiveAnalysisWindow& w, const LiveAnalysisSettings& s,
                      const WindowTerms& t, const RepeatedContentState& state) {
  const std::optional<double>& loudness = w.short_term_loudness;
  switch (kind) {
    case AlarmKind::TruePeak:
      return {true, t.peak && *t.peak >= s.true_peak_dbtp,
              !t.peak || *t.peak < s.true_peak_dbtp - 0.5};
    case AlarmKind::LoudnessLow:
      return {loudness || t.long_gap, (loudness && *loudness < s.loudness_low_lufs) || t.long_gap,
              loudness && *loudness > s.loudness_low_lufs + 1.0};
    case AlarmKind::LoudnessHigh:
      return {loudness || t.long_gap, loudness && *loudness > s.loudness_high_lufs,
              (loudness && *loudness < s.loudness_high_lufs - 1.0) || t.long_gap};
    case AlarmKind::PhaseInversion: {
      const bool usable = w.phase_correlation && t.all_levels_usable;
      return {usable, usable && *w.phase_correlation <= s.phase_correlation,
              usable && *w.phase_correlation > s.phase_correlation + 0.1};
    }
    case AlarmKind::MissingChannel:
      return {t.dead_channel || t.all_levels_usable, t.dead_channel,
              t.all_levels_usable && !t.dead_channel};
    case AlarmKind::ChannelImbalance: {
      const bool measured = w.imbalance_db && t.all_levels_usable;
      const double imbalance = measured ? std::fabs(*w.imbalance_db) : 0.0;
      return {t.all_levels_usable || t.dead_channel,
              (measured && imbalance >= s.imbalance_db) || t.dead_channel,
              measured && imbalance < s.imbalance_db - 1.0 && !t.dead_channel};
    }
    case AlarmKind::RepeatedAudio:
      if (w.status == kVerdictSuspected) return {true, true, false};
      if ((w.status == kVerdictNoRepeat || w.status == kVerdictExcluded) &&
          observed_frame_count(w.observed_frames) >= state.candidate_frames)
        return {true, false, true};
      return {};
    default:
      return {};
  }
}

std::string measurement_detail(AlarmKind kind, const LiveAnalysisWindow& w,
                               const LiveAnalysisSettings& s, const WindowTerms& t) {
  switch (kind) {
    case AlarmKind::LoudnessHigh:
    case AlarmKind::LoudnessLow:
      return fmt::format("short-term loudness {} {}; configured range {:.1f}..{:.1f} {}",
                         w.short_term_loudness ? fmt::format("{:.2f}", *w.short_term_loudness)
                                               : std::string(kBelowFloor),
                         w.loudness_unit, s.loudness_low_lufs, s.loudness_high_lufs,
                         w.loudness_unit);
    case AlarmKind::TruePeak:
      return fmt::format("true peak {} dBTP; threshold {:.1f} dBTP",
                         t.peak ? fmt::format("{:.2f}", *t.peak) : std::string(kUnknownValue),
                         s.true_peak_dbtp);
    case AlarmKind::PhaseInversion:
      return fmt::format("correlation {}; usable energy floor {:.1f} dBFS",
                         w.phase_correlation ? fmt::format("{:.3f}", *w.phase_correlation)
                                             : std::string(kUnknownValue),
                         s.floor_dbfs);
    case AlarmKind::MissingChannel:
    case AlarmKind::ChannelImbalance:
      return fmt::format("channel levels {} dBFS; usable energy floor {:.1f} dBFS",
                         levels_text(w.channel_levels), s.floor_dbfs);
    case AlarmKind::RepeatedAudio:
      return fmt::format(
          "suspected exact repeated content; candidate period {} ms; cause "
          "unconfirmed",
          period_text(w.period_ms));
    default:
      return std::string();
  }
}

}  // namespace

std::uint64_t repeat_candidate_frames(std::uint32_t sample_rate, std::uint64_t repeat_period_ms) {
  const std::uint64_t span_ms = repeat_period_ms > kU64Limit / 3
                                    ? kU64Limit
                                    : std::max<std::uint64_t>(3 * repeat_period_ms, 10000);
  const unsigned __int128 frames = static_cast<unsigned __int128>(sample_rate) * span_ms / 1000;
  return frames > kU64Limit ? kU64Limit : static_cast<std::uint64_t>(frames);
}

void evaluate_live_analysis(std::string_view source_id, std::span<AlarmDetector> detectors,
                            RepeatedContentState& state, const LiveAnalysisSettings& settings,
                            const LiveAnalysisWindow& window, std::uint64_t now,
                            std::vector<Event>& events) {
  const bool same_epoch = state.epoch_identity && *state.epoch_identity == window.epoch_identity;
  if (same_epoch && state.window_index == window.window_index) return;
  if (!same_epoch) {
    for (const AlarmDetector& d : detectors) {
      if (d.kind == AlarmKind::RepeatedAudio && is_raised(d.state))
        state.candidate_frames =
            repeat_candidate_frames(window.sample_rate, state.repeat_period_ms);
    }
  }
  if (window.status == kVerdictSuspected) {
    if (auto period = accepted_period(window.period_ms)) state.repeat_period_ms = *period;
  }
  const bool continues = same_epoch && state.window_index != kU64Limit &&
                         window.window_index == state.window_index + 1;
  if (!continues) {
    for (AlarmDetector& d : detectors) interrupt_detector(d, source_id, now, kEpochGap, events);
  }
  state.epoch_identity = window.epoch_identity;
  state.window_index = window.window_index;

  const WindowTerms terms = window_terms(window, settings);
  for (AlarmDetector& d : detectors) {
    const std::size_t first = events.size();
    const Evidence evidence = evidence_for(d.kind, window, settings, terms, state);
    if (evidence.suffices) {
      const bool fixed_raise = d.kind == AlarmKind::TruePeak || d.kind == AlarmKind::RepeatedAudio;
      apply_hold_window(
          d, source_id,
          HoldWindow{.raise_hold_ns = fixed_raise ? kFixedRaiseHoldNs : ms_to_ns(settings.raise_ms),
                     .clear_hold_ns = ms_to_ns(settings.clear_ms),
                     .window_start_ns = window.start_ns,
                     .window_end_ns = window.end_ns,
                     .raise_met = evidence.raise_met,
                     .clear_met = evidence.clear_met},
          now, events);
    } else {
      interrupt_detector(d, source_id, now, kInsufficientEvidence, events);
    }
    if (events.size() == first) continue;
    const std::string suffix =
        fmt::format("; {}{}", measurement_detail(d.kind, window, settings, terms), kObserverSuffix);
    for (std::size_t i = first; i < events.size(); ++i) events[i].message += suffix;
  }
}

}  // namespace model
