// The state snapshot document. Services that are not part of this build are shown as
// unavailable (the PTP assessment, the recording-media observer, the audio analysis); their
// members are present in every document with the same shape.
#include "status/state_document.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "clock_reference/assessment.hpp"
#include "common/json.hpp"
#include "model/snapshot.hpp"
#include "persistence/client.hpp"
#include "status/committed.hpp"
#include "status/pcm.hpp"
#include "status/ptp_observation.hpp"

namespace status {

namespace {

constexpr std::string_view kClockStatus = "unavailable";
constexpr std::string_view kRedacted = "redacted";

// Alarm kinds whose observation is only valid while the source's audio quality is current.
constexpr std::array<std::string_view, 7> kAudioAlarmKinds = {
    "true_peak",       "loudness_low",    "loudness_high",    "repeated_audio",
    "phase_inversion", "missing_channel", "channel_imbalance"};

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json build_member(const BuildFacts& build) {
  nlohmann::json b = nlohmann::json::object();
  b["version"] = build.version;
  b["source_commit"] = build.source_commit;
  b["capacity_benchmark"] = false;
  b["max_sources"] = nullptr;
  b["max_channels"] = nullptr;
  b["hardware_qualified"] = false;
  b["pcm_ring_slots"] = build.pcm_ring_slots;
  b["pcm_ring_ms"] = build.pcm_ring_ms;
  b["pcm_freshness_ms"] = kPcmFreshnessMs;
  b["sqlite"] = {{"version", std::string(sqlite3_libversion())},
                 {"version_number", sqlite3_libversion_number()}};
  return b;
}

nlohmann::json audio_analysis(const MonitorState& state) {
  return {{"available", state.analysis != nullptr},
          {"reason", state.analysis ? nlohmann::json(nullptr)
                                    : nlohmann::json(audio_monitor::kAnalysisUnavailable)}};
}

nlohmann::json persistence_member(const persistence::PersistenceClient* client) {
  if (client == nullptr || !client->health)
    return {{"available", false}, {"healthy", false}, {"history_gap_count", 0}};
  const persistence::WorkerHealth& h = *client->health;
  return {{"available", !h.worker_ended.load(std::memory_order_acquire)},
          {"healthy", h.healthy.load(std::memory_order_acquire)},
          {"history_gap_count", h.history_gap_count.load(std::memory_order_acquire)},
          {"lost_events_total", h.lost_events_total.load(std::memory_order_acquire)},
          {"lost_events_pending", h.lost_events_pending.load(std::memory_order_acquire)},
          {"snapshot_overflows", h.snapshot_overflows.load(std::memory_order_acquire)},
          {"failed_batch_commits", h.failed_batch_commits.load(std::memory_order_acquire)}};
}

nlohmann::json metadata_processing(const MonitorState& state) {
  const SnapshotCounters& c = state.snapshot_counters;
  return {{"event_batches", c.event_batches},
          {"snapshot_total_ns", c.snapshot_total_ns},
          {"snapshot_max_ns", c.snapshot_max_ns},
          {"admission_total_ns", c.admission_total_ns},
          {"admission_max_ns", c.admission_max_ns},
          {"pending_telemetry_events", state.pending_telemetry.size()},
          {"telemetry_batch_interval_ns", kTelemetryBatchIntervalNs}};
}

nlohmann::json listen_member(const MonitorState& state, std::uint64_t now) {
  const listening::ListenSnapshot snap = listening::snapshot_listen_feed(state.listen_feed, now);
  std::string loss;
  common::StringSink sink(loss);
  common::JsonWriter w(sink);
  listening::write_listen_diagnostics(w, snap.diagnostics);
  auto parsed = common::parse_json_value(loss);
  nlohmann::json out =
      parsed && parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
  out["active"] = snap.active;
  out["source_id"] = optional_text(snap.source_id);
  out["channels"] = snap.channels;
  out["generation"] = snap.generation ? nlohmann::json(*snap.generation) : nlohmann::json(nullptr);
  out["queued_blocks"] = snap.queued_blocks;
  out["dropped"] = snap.dropped;
  out["pressure_dropped"] = snap.pressure_dropped;
  out["rejected_frames"] = snap.rejected_frames;
  out["expires_in_ms"] = snap.expires_in_ms;
  return out;
}

nlohmann::json configuration_member(const MonitorState& state) {
  nlohmann::json desired = nullptr;
  if (state.config_owner) {
    if (auto current = config::current_applied_config(*state.config_owner))
      desired = current->revision;
  }
  return {{"desired_revision", std::move(desired)},
          {"model_revision", state.model_revision},
          {"applied_revision", state.applied_revision ? nlohmann::json(*state.applied_revision)
                                                      : nlohmann::json(nullptr)},
          {"editing_available", state.editing_available},
          {"apply_status", state.apply_status},
          {"last_apply_error", optional_text(state.last_apply_error)}};
}

void mark_audio_alarms(nlohmann::json& source) {
  auto alarms = source.find("alarms");
  if (alarms == source.end() || !alarms->is_array()) return;
  for (nlohmann::json& alarm : *alarms) {
    if (!alarm.is_object()) continue;
    auto kind = alarm.find("kind");
    if (kind == alarm.end() || !kind->is_string()) continue;
    const auto& text = kind->get_ref<const std::string&>();
    if (std::ranges::find(kAudioAlarmKinds, text) != kAudioAlarmKinds.end())
      alarm["observation_valid"] = false;
  }
}

// Lower-case key texts that name a secret.
bool secret_key(std::string_view key) {
  std::string lower(key);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view part : {"password", "passphrase", "secret", "credential", "private_key"})
    if (lower.find(part) != std::string::npos) return true;
  for (std::string_view whole : {"token", "key", "community", "authorization", "cookie"})
    if (lower == whole) return true;
  for (std::string_view tail : {"_token", "_key", "_community"})
    if (lower.ends_with(tail)) return true;
  return false;
}

// "scheme://user:password@host/..." without "user:password@"; other texts unchanged.
void strip_userinfo(std::string& text) {
  std::size_t from = 0;
  while (true) {
    const std::size_t scheme = text.find("://", from);
    if (scheme == std::string::npos) return;
    const std::size_t start = scheme + 3;
    const std::size_t end = text.find_first_of("/?# \t\r\n\"'", start);
    const std::size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
    if (at != std::string::npos && at >= start) {
      text.erase(start, at + 1 - start);
    }
    from = start;
  }
}

}  // namespace

nlohmann::json analysis_coverage() {
  return {{"profile", "bounded RTP packet inspection"},
          {"full_st2110_30_2025_conformance", "not_assessed"},
          {"checks",
           {"RTP framing bounds", "configured payload type and SSRC", "observed identity changes",
            "payload byte length", "sequence-aware timestamp progression for supported PCM"}},
          {"unavailable",
           {"absolute RTP/PTP alignment", "network delivery timing conformance",
            "unknown payload sample interpretation", "all ST2110-30:2025 clauses"}},
          {"missing_evidence", "unknown"},
          {"unsupported_profile", "not_a_violation"}};
}

nlohmann::json status_availability_value(const persistence::PersistenceClient* client) {
  if (client == nullptr || !client->health) return {{"available", false}};
  persistence::WorkerHealth& h = *client->health;
  std::shared_lock lock(h.notification_status_lock, std::try_to_lock);
  if (!lock.owns_lock()) return {{"available", true}, {"status_refresh_pending", true}};
  auto parsed = common::parse_json_value(h.notification_status_json);
  if (!parsed) return {{"available", false}};
  return std::move(*parsed);
}

nlohmann::json build_state_snapshot(const MonitorState& state, std::uint64_t now,
                                    const BuildFacts& build) {
  nlohmann::json document = model::snapshot_sources_now(state.model, now);
  if (!document.is_object()) document = nlohmann::json::object();

  document["protocol"] = 1;
  document["build"] = build_member(build);
  const PacketObserverStatus observer =
      packet_observer_status(state.ptp_capture, state.ptp_packet_alarms, now);
  document["clock"] = {
      {"status", kClockStatus},
      {"reason", kClockUnverified},
      {"ptp", clock_reference::ptp_assessment_value(
                  clock_reference::assess_ptp_profile(state.model.ptp_monitor, now))},
      {"packet_observer", write_stream_counters(observer)},
      {"utc_step_count", state.utc_step_count},
      {"last_utc_step", state.last_utc_step}};
  document["analysis_coverage"] = analysis_coverage();
  document["resources"] = state.resources;
  document["storage_health"] = write_observation_state(state.storage_health);
  document["audio_analysis"] = audio_analysis(state);

  if (auto sources = document.find("sources"); sources != document.end() && sources->is_array()) {
    for (nlohmann::json& source : *sources) {
      if (!source.is_object()) continue;
      auto id = source.find("source_id");
      const std::string source_id =
          id != source.end() && id->is_string() ? id->get<std::string>() : std::string();
      nlohmann::json quality = source_audio_quality(state, source_id, now);
      auto status_word = quality.find("status");
      if (status_word == quality.end() || *status_word != "current") mark_audio_alarms(source);
      source["audio_quality"] = std::move(quality);
    }
  }

  document["media_links"] = state.media_links;
  document["media_link_clock"] = write_clock_identity(state.media_link_clock);
  document["persistence"] = persistence_member(state.persistence.get());
  document["metadata_processing"] = metadata_processing(state);
  document["invalid_telemetry"] = state.invalid_telemetry_count;
  nlohmann::json supervision = nlohmann::json::object();
  for (const auto& [id, value] : state.supervision) supervision[id] = value;
  document["supervision"] = std::move(supervision);
  document["event_sequence"] =
      state.persistence ? committed_event_sequence(*state.persistence) : std::uint64_t{0};
  document["listen"] = listen_member(state, now);
  document["notifications"] = status_availability_value(state.persistence.get());
  document["notification_worker_error"] = state.notification_worker_error;
  // The SNMP agent is not part of this build: it never runs.
  document["snmp"] = {{"profile", "disabled"}};
  document["configuration"] = configuration_member(state);
  return document;
}

void redact_secrets(nlohmann::json& document) {
  if (document.is_object()) {
    for (auto& [key, value] : document.items()) {
      if (secret_key(key) && (value.is_string() || value.is_object() || value.is_array())) {
        value = kRedacted;
        continue;
      }
      redact_secrets(value);
    }
  } else if (document.is_array()) {
    for (nlohmann::json& element : document) redact_secrets(element);
  } else if (document.is_string()) {
    auto& text = document.get_ref<std::string&>();
    if (text.find("://") != std::string::npos) strip_userinfo(text);
  }
}

}  // namespace status
