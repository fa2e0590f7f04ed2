// The source view: a borrowed, read-only view of one native source's entry in the status
// model, and the judgements every status document makes from it (telemetry and meters live,
// the state word, whether a detector's observation is valid), so that every document gives the
// same answer at the same sample time. A view lives only while the caller holds the model's
// lock. The retired mark of an external source is the one member its owner changes without
// that lock; it is read with acquire ordering each time a rule needs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "model/status.hpp"
#include "model/walk.hpp"
#include "store/node_report.hpp"

namespace model {

// Freshness windows of the status documents, in nanoseconds.
inline constexpr std::uint64_t kTelemetryFreshNs = 3'000'000'000;
inline constexpr std::uint64_t kPacketFreshNs = 2'000'000'000;  // exclusive
inline constexpr std::uint64_t kObservationFreshNs = 500'000'000;

// Whether a mark is present, not after now and at most `limit` old.
constexpr bool mark_within(std::optional<std::uint64_t> mark, std::uint64_t now,
                           std::uint64_t limit) {
  return mark && *mark <= now && now - *mark <= limit;
}
// The mark's age in whole milliseconds; none when the mark is absent or after now.
constexpr std::optional<std::uint64_t> mark_age_ms(std::optional<std::uint64_t> mark,
                                                   std::uint64_t now) {
  if (!mark || *mark > now) return std::nullopt;
  return (now - *mark) / 1'000'000;
}

struct SourceView {
  std::string_view source_id;
  const NativeSourceModel* entry = nullptr;  // the definition the view is built from
  // External views only: the retired mark (never null there) and the alarms the owner holds.
  const std::atomic<bool>* retired_mark = nullptr;
  const std::set<std::string>* current_alarm_ids = nullptr;
  // A presentation of the entry: members it leaves out, and the stale bit forced on.
  bool without_telemetry = false;
  bool without_stream_generation = false;
  bool without_engine_run = false;
  bool without_packet_and_pcm = false;
  bool without_channel_observations = false;
  bool stale_forced = false;

  const NativeSourceModel& definition() const { return *entry; }
  const config::SourceConfig& config() const { return entry->config; }
  bool decoded() const { return !entry->config.analysis.has_value(); }
  bool external() const { return retired_mark != nullptr; }

  std::optional<std::uint64_t> telemetry_mark() const;
  std::optional<std::uint64_t> packet_mark() const;
  std::optional<std::uint64_t> pcm_mark() const;
  std::optional<std::uint64_t> meter_mark() const { return entry->last_meter_report_ns; }
  std::optional<std::uint64_t> live_analysis_mark() const { return entry->live_analysis_ns; }
  std::optional<std::uint64_t> stream_generation() const;
  std::optional<std::string_view> engine_run() const;
  bool stale() const { return stale_forced || entry->stale; }
  std::span<const ChannelMeter> channel_meters() const;

  // The retired mark (acquire); false for a view without one.
  bool retired() const {
    return retired_mark != nullptr && retired_mark->load(std::memory_order_acquire);
  }

  // The view as a retired source shows: no stream generation, telemetry or engine run; stale.
  SourceView retired_presentation() const;
  // The view with its observations cleared: no packet or PCM mark, no channel observations;
  // stale. What the rows of a retired source are built from.
  SourceView cleared_observations() const;
};

// The retired mark is absent or clear, and the telemetry mark is at most 3 s old.
bool telemetry_live(const SourceView& view, std::uint64_t now);
// Decoded, telemetry live, not stale, meter and PCM marks at most 500 ms old, every channel
// meter fresh.
bool meters_live(const SourceView& view, std::uint64_t now);
// The packet mark is younger than 2 s, telemetry live, not stale.
bool packet_valid(const SourceView& view, std::uint64_t now);
// The PCM mark is at most 500 ms old, telemetry live, not stale.
bool pcm_valid(const SourceView& view, std::uint64_t now);

// "disabled", "configured", "unknown", "lost", "analyzing", "degraded" or "receiving".
store::NativeState derive_source_state(const SourceView& view, std::uint64_t now);
std::string_view source_state_word(store::NativeState state);

// Whether the observation behind a detector row is valid at now. The callers add the row's own
// observed flag and, for audio kinds, their condition on the analysis quality.
bool is_detector_observed(const SourceView& view, const DetectorRow& row, std::uint64_t now);
// Some row of the audio lists or the programmes is active.
bool any_audio_detector_active(DetectorWalk walk);
// Active, observed, of an audio kind, and is_detector_observed.
bool is_observed_audio_alarm(const SourceView& view, const DetectorRow& row, std::uint64_t now);
// Some row of the view's walk is an observed audio alarm.
bool any_observed_audio_alarm(const SourceView& view, std::uint64_t now);

}  // namespace model
