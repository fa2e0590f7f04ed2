// The alarm model of HTTP audio sources: each declared source is one software source record
// with eleven detectors (silence and near full scale for channels 1 and 2, then the seven
// live-analysis kinds), kept in step with its declaration, its two channels' thresholds and the
// live-analysis settings; a change of any of them replaces the record. Also the digest that ties
// persisted state to a declaration and the filter that decides which persisted software-source
// records survive a restart. Model operations run under the model's mutex; the filter works on a
// stored document alone.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/http_source.hpp"
#include "model/status.hpp"

namespace model {

// The lower-case hex SHA-256 of the declaration's compact text.
std::string http_declaration_digest(const config::HttpAudioSourceConfig& declaration);

// Creates, keeps or replaces the record of a declared source and switches its detectors; without
// a declaration, retires every record. Refuses a threshold list that is not of two channels or
// holds invalid thresholds, changing nothing.
std::expected<std::vector<Event>, std::string> apply_http_source(
    StatusModel& model, const std::optional<config::HttpAudioSourceConfig>& declaration,
    std::span<const ChannelThresholds> thresholds, const LiveAnalysisSettings& settings,
    std::uint64_t monotonic_ns);

// Removes the record of the source and retires its detectors; no record gives no events.
std::vector<Event> retire_http_source(StatusModel& model, std::string_view source_id,
                                      std::uint64_t monotonic_ns);

// The state store's alarm filter: whether an alarm still applies at an instant (the instant is
// the configuration revision of the document the alarm was read from).
using AlarmFilter = std::function<bool(std::string_view alarm_id, std::uint64_t instant)>;

// Trims an alarms array in place to the elements whose "id" is a string that the filter accepts
// at the instant, in their previous order; any other element goes, and an empty filter accepts
// nothing. A value that is not an array is left as it is. Linear in the array.
void retain_known_alarms(nlohmann::json& alarms, const AlarmFilter& accepts, std::uint64_t instant);

// What the restore filter judges a persisted record against: the configured HTTP sources, the
// configuration revision of the persisted document, and whether a stored alarm is retained.
struct HttpRestoreContext {
  std::span<const config::HttpAudioSourceConfig> http_sources;
  std::uint64_t document_revision = 0;
  AlarmFilter alarm_retained;
};

// Whether one persisted software-source record (a JSON object) survives: it must match a
// configured HTTP source in kind, profile and declaration digest; its retained alarms stay in
// order, its observation is forgotten. Edits the record only when it answers true.
bool filter_persisted_http_source(const HttpRestoreContext& context, nlohmann::json& record);

}  // namespace model
