// Source audio quality and PCM availability. The first rule that matches decides; a source no
// configuration names is unknown even when the supervision table knows it.
#include "status/pcm.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "config/sdp_binding.hpp"
#include "fleet/diagnostics.hpp"

namespace status {

namespace {

constexpr std::string_view kAwaitingLocalCapture = "awaiting_local_historical_capture";
constexpr std::string_view kPcmUnavailable = "pcm_unavailable";

const config::SourceConfig* configured_source(std::span<const config::SourceConfig> sources,
                                              std::string_view source_id) {
  auto it = std::ranges::find_if(
      sources, [&](const config::SourceConfig& s) { return s.source_id == source_id; });
  return it == sources.end() ? nullptr : &*it;
}

bool member_is(const nlohmann::json& document, std::string_view key, const nlohmann::json& value) {
  if (!document.is_object()) return false;
  auto it = document.find(key);
  return it != document.end() && *it == value;
}

// The age of current shared PCM, or none.
std::optional<std::uint64_t> current_pcm_age_ns(const SharedPcmStatus& pcm,
                                                const config::SourceConfig& source,
                                                std::uint64_t now) {
  if (!pcm.present || now < pcm.available_from_ns || !pcm.sample_format) return std::nullopt;
  if (now < pcm.last_update_ns || now - pcm.last_update_ns > kSharedPcmFreshNs) return std::nullopt;
  if (pcm.sample_rate != source.sample_rate || *pcm.sample_format != source.format ||
      pcm.channels != source.channels)
    return std::nullopt;
  return now - pcm.last_update_ns;
}

}  // namespace

bool is_live_identifier(std::string_view text) {
  return common::is_nonzero_lower_hex_32(text);
}

bool shared_pcm_is_current(const SharedPcmStatus& pcm, const config::SourceConfig& source,
                           std::uint64_t now) {
  return current_pcm_age_ns(pcm, source, now).has_value();
}

std::optional<std::uint64_t> shared_pcm_age_ms(const SharedPcmStatus& pcm,
                                               const config::SourceConfig& source,
                                               std::uint64_t now) {
  auto age = current_pcm_age_ns(pcm, source, now);
  if (!age) return std::nullopt;
  return *age / 1'000'000;
}

PcmResolution resolve_source_pcm_state(std::span<const config::SourceConfig> sources,
                                       const model::StatusModel& model,
                                       const std::map<std::string, nlohmann::json>& supervision,
                                       const std::map<std::string, EngineRunEntry>& engine_runs,
                                       std::string_view source_id, std::uint64_t now) {
  const config::SourceConfig* source = configured_source(sources, source_id);
  if (source == nullptr) return {PcmResolutionKind::UnknownSource};
  auto supervised = supervision.find(std::string(source_id));
  if (!fleet::evaluate_local_definitions(model, source_id, now) ||
      supervised == supervision.end() ||
      !member_is(supervised->second, "shared_pcm_available", true))
    return {PcmResolutionKind::Unavailable};

  PcmResolution resolved{PcmResolutionKind::Resolved, source};
  auto entry = engine_runs.find(std::string(source_id));
  if (entry == engine_runs.end()) return resolved;
  const auto local = fleet::read_local_definition(model, source_id);
  if (!local || !source->enabled || source->analysis) return resolved;
  if (!config::validate_source_clock_metadata(*source)) return resolved;
  if (local->engine_run != entry->second.engine_run || !is_live_identifier(local->engine_run))
    return resolved;
  if (local->pcm_epoch == 0 || entry->second.pcm_epoch == 0) return resolved;
  if (!shared_pcm_is_current(entry->second.pcm, *source, now)) return resolved;
  resolved.current =
      CurrentPcm{local->engine_run, local->pcm_epoch, entry->second.pcm_epoch, entry->second.pcm};
  return resolved;
}

PcmResolution resolve_source_pcm_state(const MonitorState& state, std::string_view source_id,
                                       std::uint64_t now) {
  return resolve_source_pcm_state(state.configured_sources, state.model, state.supervision,
                                  state.engine_runs, source_id, now);
}

nlohmann::json source_audio_quality(const MonitorState& state, std::string_view source_id,
                                    std::uint64_t now) {
  const std::string id(source_id);
  if (configured_source(state.configured_sources, source_id) != nullptr) {
    if (state.local_capture) {
      if (auto stored = state.stored_audio_quality.find(id);
          stored != state.stored_audio_quality.end())
        return stored->second;
      nlohmann::json awaiting = nlohmann::json::object();
      awaiting["history"] = nlohmann::json::array();
      awaiting["observation"] = nullptr;
      awaiting["status"] = kAwaitingLocalCapture;
      return awaiting;
    }
    if (state.analysis) return state.analysis->source_audio_quality(source_id, now);
  }
  std::optional<std::string_view> engine_run;
  if (auto entry = state.engine_runs.find(id); entry != state.engine_runs.end())
    engine_run = entry->second.engine_run;
  nlohmann::json document =
      state.audio_monitor ? state.audio_monitor->source_audio_quality(source_id, engine_run, now)
                          : nlohmann::json::object();
  const bool degraded = member_is(document, "status", "awaiting_valid_pcm") ||
                        member_is(document, "status", "stale_or_invalidated") ||
                        member_is(document, "status", "missed_or_invalidated_analysis");
  if (!degraded) return document;
  auto supervised = state.supervision.find(id);
  if (supervised == state.supervision.end()) return document;
  const nlohmann::json& entry = supervised->second;
  if (!member_is(entry, "state", "running") || !member_is(entry, "shared_pcm_available", false))
    return document;
  auto error = entry.find("pcm_error");
  if (error == entry.end() || !error->is_string()) return document;
  document["status"] = kPcmUnavailable;
  document["reason"] = *error;
  document["observation"] = nullptr;
  return document;
}

}  // namespace status
