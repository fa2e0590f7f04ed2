// Exact repeated-content detection: every 100 ms window of a source's PCM is fingerprinted
// (the first 16 bytes of the SHA-256 of its stored sample bytes), the last 3600 windows are kept
// with an index by fingerprint, and at most 8 candidate periods of 2 s to 120 s are followed.
// A period that repeated the audio three times over at least 10 s with enough level and
// variation is reported; the report proves exact repetition at 100 ms alignment and nothing
// more. One detector per source or programme, used by the thread that holds it; the work per
// window is bounded (one lookup, at most 8 occurrences and 8 candidates).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio_monitor/samples.hpp"
#include "common/ids.hpp"

namespace audio_monitor {

struct ObservationLevels;

inline constexpr std::uint64_t kRepeatHistoryWindows = 3600;
inline constexpr std::uint64_t kRepeatCandidateLimit = 8;
inline constexpr std::uint64_t kRepeatOccurrencesExamined = 8;
inline constexpr std::uint64_t kRepeatMinPeriodWindows = 20;
inline constexpr std::uint64_t kRepeatMaxPeriodWindows = 1200;
inline constexpr std::uint64_t kRepeatMinObservationWindows = 100;

using WindowFingerprint = std::array<std::uint8_t, 16>;

struct RepeatHistoryEntry {
  WindowFingerprint fingerprint{};
  double level = -1000.0;
  double difference_ratio = 0.0;
  bool tone_like = false;
};

struct RepeatCandidate {
  std::uint64_t period = 0;
  std::uint64_t matches = 0;
  std::uint64_t start = 0;
  double lowest_level = 0.0, highest_level = 0.0;
  double lowest_ratio = 0.0, highest_ratio = 0.0;
  std::uint64_t qualified = 0;
};

struct RepeatedContentDetector {
  bool detected = false;
  std::uint64_t period = 0;  // windows
  std::deque<RepeatHistoryEntry> history;
  std::vector<RepeatCandidate> candidates;
  bool configured = false;
  std::uint32_t sample_rate = 0;
  common::Sha256 hasher;
  std::uint64_t window_frames = 0;
  std::map<WindowFingerprint, std::deque<std::uint64_t>> index;
  std::uint64_t observed_windows = 0;
  std::uint64_t budget_exhaustions = 0;
  std::uint8_t byte_order = 2;  // 2: not configured
  bool width = false;
  bool excluded = false;
  bool limited = false;
};

// Every field back to its initial value.
void reset_repeated_content(RepeatedContentDetector& detector);

// Hashes one slice into the current window; at a window's end counts it (only when levels are
// handed over), verifies the candidates and searches new ones. An invalid selection, a slice
// that is not valid PCM or that does not fit its buffer, a change of rate or sample format, or a
// window overrun resets the detector.
void update_repeated_content(RepeatedContentDetector& detector, const PcmSlice& slice,
                             std::optional<ObservationLevels> levels,
                             std::optional<std::span<const std::uint64_t>> selection,
                             double level_floor);

// The status object (12 members).
nlohmann::json write_repeated_audio_status(const RepeatedContentDetector& detector);

struct RepeatedAudioStatus {
  bool disabled = false;  // the single-member {"status":"disabled"} form
  std::string status;
  std::optional<std::uint64_t> period_ms;
  std::uint64_t observed_windows = 0;
  std::uint64_t retained_windows = 0;
  std::uint64_t budget_exhaustions = 0;
};

// The typed status: the object form's fixed members and, beyond the structure, its consistency
// (a period exactly with a detection, retained = min(observed, 3600), enough windows for the
// period, exclusions and limits backed by their counters). Nothing when invalid.
std::optional<RepeatedAudioStatus> read_repeated_audio_status(const nlohmann::json& value);

}  // namespace audio_monitor
