// Currency of cached quality observations, timing counters, history requests and programme
// views.
#include "rtc/quality_views.hpp"

#include <algorithm>
#include <limits>

#include "audio_monitor/native_view.hpp"
#include "common/counters.hpp"
#include "programme/identity.hpp"
#include "rtc/quality_document.hpp"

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

bool source_sharing_allowed(const PcmAvailability& availability, std::string_view source_id) {
  return std::ranges::any_of(availability.applied, [&](const auto& applied) {
    return applied.first == source_id && applied.second;
  });
}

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
    QualityReadStore& s = **locked;
    if (s.in_transition) return std::unexpected(kHistoryTransition);
    if (std::ranges::none_of(s.sources, [&](const config::SourceConfig& configured) {
          return configured.source_id == source_id;
        }))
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
    entry->second.transport = audio_monitor::HistoryTransportState::Pending;
  }
  if (signal != nullptr) signal->bump_and_notify();
  return number;
}

std::expected<nlohmann::json, std::string> programme_quality_view(QualityRead& state,
                                                                  std::string_view source_id,
                                                                  std::string_view programme_id,
                                                                  std::uint64_t now_ns,
                                                                  common::ClockSource& clock) {
  auto locked = state.lock();
  if (!locked) return std::unexpected(std::string(kQualityReadPoisoned));
  const QualityReadStore& store = **locked;
  const auto configured = std::ranges::find_if(
      store.sources, [&](const config::SourceConfig& s) { return s.source_id == source_id; });
  if (configured == store.sources.end()) return std::unexpected(std::string(kUnknownSource));
  const auto declared = std::ranges::find_if(
      configured->programmes, [&](const config::Programme& p) { return p.programme_id == programme_id; });
  if (declared == configured->programmes.end())
    return std::unexpected(std::string(kUnknownProgramme));
  const common::ProgrammeIdentity programme =
      programme::physical_programme(*declared, configured->channels);
  if (auto mapped = programme::validate_physical_programme(programme); !mapped)
    return std::unexpected(std::move(mapped.error()));
  // The history points keep their programmes: the narrowing picks the programme's own out of
  // them.
  return audio_monitor::native_view::narrow_to_programme(
      quality_read::build_source_quality_document(store, source_id, now_ns, true, true, clock),
      programme);
}

}  // namespace rtc::quality_views
