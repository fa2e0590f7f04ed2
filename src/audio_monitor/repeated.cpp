// Repeated-content detection. Fingerprints are ordered as 16-byte big-endian numbers (the
// array's lexicographic order); each index entry lists its windows oldest first, so removing the
// oldest history entry removes the front of one queue.
#include "audio_monitor/repeated.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "audio_monitor/quality.hpp"
#include "common/counters.hpp"
#include "rtc/quality_read.hpp"

namespace audio_monitor {

namespace {

constexpr std::string_view kRepeatSuspected = "suspected_exact_repeated_content";
constexpr std::string_view kRepeatExcluded = "excluded_silence_dc_or_tone_like";
constexpr std::string_view kRepeatLimited = "limited_candidate_coverage";
constexpr std::string_view kRepeatNone = "no_qualified_repeat_observed";
constexpr std::string_view kRepeatMatching =
    "exact_pcm_fingerprint_100ms_alignment_not_similarity_or_cause_proof";

void count_exhaustion(RepeatedContentDetector& d) {
  if (d.budget_exhaustions != UINT64_MAX) ++d.budget_exhaustions;
  d.limited = true;
}

// Widens [low, high] with v; a missing (NaN) value never replaces a present one.
void widen(double& low, double& high, double v) {
  if (std::isnan(v)) return;
  if (std::isnan(low) || v < low) low = v;
  if (std::isnan(high) || v > high) high = v;
}

void complete_window(RepeatedContentDetector& d, const ObservationLevels& levels,
                     const WindowFingerprint& fingerprint, double level_floor) {
  const double level = levels.window_level.value_or(-1000.0);
  const double ratio = levels.difference_ratio;
  const bool tone_like = levels.tone_like;
  d.limited = false;
  const std::uint64_t w = d.observed_windows;
  ++d.observed_windows;
  const std::uint64_t base = w >= d.history.size() ? w - d.history.size() : 0;
  d.detected = false;

  // Verify the candidates in order; the last qualifying one gives the period.
  std::erase_if(d.candidates, [&](RepeatCandidate& c) {
    if (c.period > w) return true;
    const std::uint64_t b = w - c.period;
    if (b < base || b - base >= d.history.size()) return true;
    if (d.history[b - base].fingerprint != fingerprint) return true;
    ++c.matches;
    widen(c.lowest_level, c.highest_level, level);
    widen(c.lowest_ratio, c.highest_ratio, ratio);
    if (level >= level_floor && !tone_like) ++c.qualified;
    const bool established = c.matches >= 2 * c.period && w - c.start >= 99;
    const bool varied =
        c.highest_level - c.lowest_level >= 1.0 || c.highest_ratio - c.lowest_ratio >= 0.1;
    if (established && c.qualified >= (3 * c.matches) / 4 && varied) {
      d.detected = true;
      d.period = c.period;
    }
    return false;
  });

  d.excluded = level < level_floor || tone_like;
  if (!d.excluded) {
    const auto found = d.index.find(fingerprint);
    if (found != d.index.end()) {
      std::uint64_t examined = 0;
      for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
        const std::uint64_t s = *it;
        const std::uint64_t lag = w - s;
        if (lag < kRepeatMinPeriodWindows) continue;
        if (lag > kRepeatMaxPeriodWindows) break;
        if (examined == kRepeatOccurrencesExamined) {
          count_exhaustion(d);
          break;
        }
        ++examined;
        const bool known = std::any_of(d.candidates.begin(), d.candidates.end(),
                                       [&](const RepeatCandidate& c) { return c.period == lag; });
        if (known) continue;
        if (d.candidates.size() == kRepeatCandidateLimit) {
          count_exhaustion(d);
          break;
        }
        d.candidates.push_back(RepeatCandidate{lag, 1, s, level, level, ratio, ratio, 1});
      }
    }
  }

  if (d.history.size() == kRepeatHistoryWindows) {
    const RepeatHistoryEntry& oldest = d.history.front();
    const auto entry = d.index.find(oldest.fingerprint);
    if (entry != d.index.end() && !entry->second.empty() &&
        entry->second.front() == w - kRepeatHistoryWindows) {
      entry->second.pop_front();
      if (entry->second.empty()) d.index.erase(entry);
    }
    d.history.pop_front();
  }
  d.index[fingerprint].push_back(w);
  d.history.push_back(RepeatHistoryEntry{fingerprint, level, ratio, tone_like});
}

}  // namespace

void reset_repeated_content(RepeatedContentDetector& detector) {
  detector = RepeatedContentDetector{};
}

void update_repeated_content(RepeatedContentDetector& d, const PcmSlice& slice,
                             std::optional<ObservationLevels> levels,
                             std::optional<std::span<const std::uint64_t>> selection,
                             double level_floor) {
  if (selection) {
    for (std::uint64_t c : *selection)
      if (c >= slice.channels) return reset_repeated_content(d);
  }
  if (slice.pcm_state_code % 4 != 1 || !slice_geometry_fits(slice) || slice.sample_rate < 10)
    return reset_repeated_content(d);
  const bool width = (slice.width_flag & 1) != 0;
  if (d.configured &&
      (d.sample_rate != slice.sample_rate ||
       (d.byte_order != 2 && d.byte_order != slice.byte_order_flag) || d.width != width))
    reset_repeated_content(d);
  d.sample_rate = slice.sample_rate;
  d.byte_order = slice.byte_order_flag;
  d.width = width;
  d.configured = true;
  const std::uint64_t window = slice.sample_rate / 10;
  if (d.window_frames + slice.frames > window) return reset_repeated_content(d);

  visit_sample_bytes(slice, selection, [&](const std::uint8_t* p, std::uint64_t n) {
    d.hasher.update(std::span<const std::uint8_t>(p, n));
  });
  d.window_frames += slice.frames;
  if (d.window_frames < window) return;

  d.window_frames = 0;
  const auto digest = d.hasher.finish();
  d.hasher = common::Sha256();
  if (!levels) return;
  WindowFingerprint fingerprint{};
  std::copy_n(digest.begin(), fingerprint.size(), fingerprint.begin());
  complete_window(d, *levels, fingerprint, level_floor);
}

nlohmann::json write_repeated_audio_status(const RepeatedContentDetector& d) {
  std::string_view status = kRepeatNone;
  if (d.detected)
    status = kRepeatSuspected;
  else if (d.excluded)
    status = kRepeatExcluded;
  else if (d.limited)
    status = kRepeatLimited;
  nlohmann::json out = nlohmann::json::object();
  out["status"] = status;
  out["period_ms"] = d.detected ? nlohmann::json(d.period * 100) : nlohmann::json(nullptr);
  out["observed_windows"] = std::to_string(d.observed_windows);
  out["retained_windows"] = d.history.size();
  out["history_limit_windows"] = kRepeatHistoryWindows;
  out["candidate_limit"] = kRepeatCandidateLimit;
  out["candidate_budget_exhaustions"] = std::to_string(d.budget_exhaustions);
  out["root_cause_confirmed"] = false;
  out["matching"] = kRepeatMatching;
  out["period_range_ms"] = nlohmann::json::array({2000, 120000});
  out["required_occurrences"] = 3;
  out["minimum_observation_ms"] = 10000;
  return out;
}

std::optional<RepeatedAudioStatus> read_repeated_audio_status(const nlohmann::json& value) {
  if (!rtc::quality_read::read_repeated_audio_status(value)) return std::nullopt;
  RepeatedAudioStatus out;
  out.status = value["status"].get<std::string>();
  if (out.status == "disabled") {
    out.disabled = true;
    return out;
  }
  const auto observed =
      common::parse_canonical_counter(value["observed_windows"].get<std::string>());
  const auto exhaustions =
      common::parse_canonical_counter(value["candidate_budget_exhaustions"].get<std::string>());
  if (!observed || !exhaustions) return std::nullopt;
  out.observed_windows = *observed;
  out.budget_exhaustions = *exhaustions;
  out.retained_windows = value["retained_windows"].get<std::uint64_t>();
  const bool suspected = out.status == kRepeatSuspected;
  const nlohmann::json& period = value["period_ms"];
  if (suspected == period.is_null()) return std::nullopt;
  if (suspected) {
    out.period_ms = period.get<std::uint64_t>();
    if (out.observed_windows < kRepeatMinObservationWindows ||
        out.observed_windows < 3 * *out.period_ms / 100)
      return std::nullopt;
  }
  if (out.retained_windows != std::min(out.observed_windows, kRepeatHistoryWindows))
    return std::nullopt;
  if (out.status == kRepeatExcluded && out.observed_windows == 0) return std::nullopt;
  if (out.status == kRepeatLimited && out.budget_exhaustions == 0) return std::nullopt;
  return out;
}

}  // namespace audio_monitor
