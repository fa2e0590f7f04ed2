// The status snapshot publisher. It runs under the lock every status reader and writer shares, so
// it builds exactly one snapshot per non-empty batch, none for an empty one, and measures its own
// build and hand-over times.
#include "status/publisher.hpp"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "clock_reference/assessment.hpp"
#include "common/counters.hpp"
#include "common/json.hpp"
#include "fleet/diagnostics.hpp"
#include "model/snapshot.hpp"
#include "status/committed.hpp"

namespace status {

namespace {

constexpr std::string_view kSystemSource = "system";
constexpr std::string_view kPtpNoObservation = "ptp_no_observation";
constexpr std::string_view kPtpCaptureFailure = "ptp_capture_failure";
constexpr std::string_view kActive = "active";
constexpr std::string_view kInactive = "inactive";
constexpr std::string_view kAcknowledged = "acknowledged";

bool is_system_ptp_event(const notifications::AlarmEvent& event) {
  if (event.source_id != kSystemSource) return false;
  if (event.kind != kPtpNoObservation && event.kind != kPtpCaptureFailure) return false;
  const std::string_view previous =
      event.previous_state ? std::string_view(*event.previous_state) : std::string_view();
  const bool toggles = (event.state == kActive && previous == kInactive) ||
                       (event.state == kInactive && previous == kActive);
  const bool acknowledges = event.state == kAcknowledged && previous == kActive;
  return toggles || acknowledges;
}

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since)
          .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

void stamp_event_context(const MonitorState& state, notifications::AlarmEvent& event) {
  if (event.software || !event.alarm_id || event.audio_anchor || is_system_ptp_event(event)) return;
  const auto local = fleet::read_local_definition(state.model, event.source_id);
  if (!local) return;
  notifications::AudioAnchor anchor;
  anchor.version = kAudioAnchorVersion;
  anchor.engine_run = local->engine_run;
  if (auto entry = state.engine_runs.find(event.source_id);
      entry != state.engine_runs.end() && entry->second.engine_run == local->engine_run)
    anchor.pcm_epoch = entry->second.pcm_epoch;
  anchor.programme = event.programme;
  anchor.clock = state.media_link_clock;
  anchor.monotonic_ns = event.monotonic_ns;
  event.audio_anchor = std::move(anchor);
}

nlohmann::json build_status_snapshot(const MonitorState& state, std::uint64_t now) {
  nlohmann::json snapshot = model::snapshot_sources_now(state.model, now);
  if (!snapshot.is_object()) snapshot = nlohmann::json::object();
  snapshot["config_revision"] = state.model_revision;
  snapshot["storage_health"] = write_observation_state(state.storage_health);
  nlohmann::json& clock = snapshot["clock"];
  if (!clock.is_object()) clock = nlohmann::json::object();
  clock["ptp"] = clock_reference::ptp_assessment_value(
      clock_reference::assess_ptp_profile(state.model.ptp_monitor, now));
  clock["packet_observer"] = write_stream_counters(
      packet_observer_status(state.ptp_capture, state.ptp_packet_alarms, now));
  snapshot["media_links"] = state.media_links;
  snapshot["media_link_clock"] = write_clock_identity(state.media_link_clock);
  return snapshot;
}

PublishResult publish_status_snapshot(MonitorState& state,
                                      std::vector<notifications::AlarmEvent> events,
                                      std::uint64_t now) {
  for (auto& event : events) stamp_event_context(state, event);

  state.pending_telemetry_marked = false;
  std::vector<notifications::AlarmEvent> batch = std::exchange(state.pending_telemetry, {});
  batch.reserve(batch.size() + events.size());
  for (auto& event : events) batch.push_back(std::move(event));

  if (state.persistence) {
    for (auto& committed : drain_committed_events(*state.persistence)) {
      state.highest_committed_sequence =
          std::max(state.highest_committed_sequence, committed.sequence);
      if (state.snmp) state.snmp(committed);
    }
  }

  if (!batch.empty()) state.change_signal->bump_and_notify();

  const auto snapshot_started = std::chrono::steady_clock::now();
  std::optional<std::string> snapshot;
  if (!batch.empty()) snapshot = common::dump_json_value(build_status_snapshot(state, now));
  const std::uint64_t snapshot_ns = elapsed_ns(snapshot_started);

  const auto admission_started = std::chrono::steady_clock::now();
  const bool counted = !batch.empty();
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const auto& event : batch) texts.push_back(notifications::alarm_event_text(event));
  PublishResult result =
      state.persistence
          ? submit_model_events(*state.persistence, std::move(texts), std::move(snapshot))
          : PublishResult(std::unexpected(std::string(kPersistenceStatusUnavailable)));
  const std::uint64_t admission_ns = elapsed_ns(admission_started);

  if (counted) {
    SnapshotCounters& c = state.snapshot_counters;
    c.event_batches = common::saturating_add(c.event_batches, 1);
    c.snapshot_total_ns = common::saturating_add(c.snapshot_total_ns, snapshot_ns);
    c.snapshot_max_ns = std::max(c.snapshot_max_ns, snapshot_ns);
    c.admission_total_ns = common::saturating_add(c.admission_total_ns, admission_ns);
    c.admission_max_ns = std::max(c.admission_max_ns, admission_ns);
  }
  return result;
}

std::optional<PublishResult> publish_status_snapshot_now(MonitorState& state, std::uint64_t now) {
  if (state.pending_telemetry.empty()) return std::nullopt;
  return publish_status_snapshot(state, {}, now);
}

}  // namespace status
