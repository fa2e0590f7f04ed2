// Currency of cached quality observations, timing counters and history requests.
#include "rtc/quality_views.hpp"

#include <algorithm>
#include <limits>

#include "common/counters.hpp"

namespace rtc::quality_views {

namespace {

// A member that is a canonical counter text.
std::optional<std::uint64_t> counter_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return common::parse_canonical_counter(it->get_ref<const std::string&>());
}

bool unsigned_number(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned();
}

}  // namespace

bool same_observation_epoch(const CachedAnalysis& cached, const CurrencyRequest& request) {
  if (!cached.observation || !cached.observation->is_object()) return false;
  const nlohmann::json& observation = *cached.observation;
  const auto observed = counter_member(observation, "observed_ns");
  if (!observed) return false;
  if (!cached.enabled || !cached.selected || !cached.ready || cached.invalidated ||
      cached.service_failed)
    return false;
  if (request.source_id != cached.source_id) return false;
  if (cached.engine != request.engine || !cached.copied || *cached.copied != cached.engine)
    return false;
  const auto observation_epoch = counter_member(observation, "pcm_epoch");
  if (cached.pcm_epoch) {
    if (!request.pcm_epoch || *request.pcm_epoch != *cached.pcm_epoch ||
        observation_epoch != cached.pcm_epoch)
      return false;
  } else if (request.pcm_epoch || observation_epoch) {
    return false;
  }
  const auto run = observation.find("engine_run");
  if (run == observation.end() || !run->is_string() || *run != request.engine.engine_run)
    return false;
  if (counter_member(observation, "settings_revision") != cached.settings_revision ||
      counter_member(observation, "loss_generation") != cached.loss_generation)
    return false;
  if (counter_member(observation, "configuration_invalidation_generation") != 0u) return false;
  return request.now_ns >= *observed && request.now_ns - *observed <= kObservationCurrencyNs;
}

bool has_timing_counters(std::optional<bool> verdict, const nlohmann::json& measurement) {
  if (verdict) return *verdict;
  return measurement.is_object() && unsigned_number(measurement, "arrival_pauses") &&
         unsigned_number(measurement, "clock_regressions");
}

std::expected<std::uint64_t, std::string_view> request_quality_history(QualityRead& state,
                                                                       std::string_view source_id,
                                                                       http::StatusSignal* signal) {
  std::uint64_t number = 0;
  {
    auto locked = state.lock();
    if (!locked) return std::unexpected(kQualityReadPoisoned);
    QualityReadState& s = **locked;
    if (s.in_transition) return std::unexpected(kHistoryTransition);
    if (std::find(s.sources.begin(), s.sources.end(), source_id) == s.sources.end())
      return std::unexpected(kUnknownSource);
    const auto entry = s.history.find(source_id);
    if (entry == s.history.end()) return std::unexpected(kSourceNotRegistered);
    if (entry->second.pending) return entry->second.pending->number;
    if (entry->second.retired && entry->second.retired->load(std::memory_order_acquire))
      return std::unexpected(kSourceRetired);
    if (s.request_counter == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(kHistoryExhausted);
    number = ++s.request_counter;
    entry->second.pending = HistoryRequest{std::string(source_id), entry->second.latest, number};
  }
  if (signal != nullptr) signal->bump_and_notify();
  return number;
}

}  // namespace rtc::quality_views
