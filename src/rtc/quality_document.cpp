// Source documents of the quality read store. A document first judged current under the lock is
// judged again at a clock reading taken at the end of the build, so a reader never gets an
// observation that went stale while the document was being built; a failed reading counts as
// not available, never as current.
#include "rtc/quality_document.hpp"

#include <algorithm>
#include <utility>

#include "common/counters.hpp"

namespace rtc::quality_read {

namespace {

constexpr std::string_view kTransportScope = "on_demand_bounded_snapshot_original_timestamps";

std::optional<std::uint64_t> canonical_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return common::parse_canonical_counter(it->get_ref<const std::string&>());
}

nlohmann::json text_member_or_empty(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? *it : nlohmann::json("");
}

nlohmann::json missed_blocks_value(const QualityReadRecord& record) {
  return record.refused_blocks ? common::decimal_u64_string_value(*record.refused_blocks)
                               : nlohmann::json(nullptr);
}

nlohmann::json no_publication_document(std::string_view status, nlohmann::json missed_blocks) {
  return {{"history", nlohmann::json::array()},
          {"missed_blocks", std::move(missed_blocks)},
          {"observation", nullptr},
          {"status", status}};
}

nlohmann::json transport_value(const quality_views::HistoryEntry& entry) {
  return {{"scope", kTransportScope},
          {"state", audio_monitor::history_transport_text(entry.transport)}};
}

bool pcm_available(const quality_views::QualityReadStore& store,
                   const quality_views::HistoryEntry& entry, std::string_view source_id) {
  if (entry.availability_off) return false;
  if (entry.retired && entry.retired->load(std::memory_order_acquire)) return false;
  return store.availability.tracking &&
         quality_views::source_sharing_allowed(store.availability, source_id);
}

}  // namespace

bool same_observation_epoch(const QualityReadRecord& r, const QualityReadContext& c) {
  if (!r.observation || !r.observation->is_object()) return false;
  const nlohmann::json& observation = *r.observation;
  const auto observed = canonical_member(observation, "observed_ns");
  if (!observed || !c.available) return false;
  if (r.service_failed || !r.current_at_capture || r.invalidated || !r.enabled || !r.selected)
    return false;
  if (r.source != c.source_id) return false;
  const quality_views::SourceRegistration& g = c.registration;
  if (r.run != g.run || r.registration_sequence != g.registration_sequence ||
      r.source_revision != g.source_revision || r.settings_revision != g.settings_revision)
    return false;
  if (r.origin_registration_sequence != r.registration_sequence ||
      r.origin_source_revision != r.source_revision)
    return false;
  const auto observation_epoch = canonical_member(observation, "pcm_epoch");
  if (r.pcm_epoch.has_value() != c.pcm_epoch.has_value()) return false;
  if (r.pcm_epoch) {
    if (*r.pcm_epoch != *c.pcm_epoch || observation_epoch != r.pcm_epoch) return false;
  } else if (observation_epoch) {
    return false;
  }
  const auto run = observation.find("engine_run");
  if (run == observation.end() || !run->is_string() || *run != r.run) return false;
  if (canonical_member(observation, "settings_revision") != r.settings_revision ||
      canonical_member(observation, "loss_generation") != r.loss_generation ||
      canonical_member(observation, "configuration_invalidation_generation") != 0u)
    return false;
  return c.instant_ns >= *observed && c.instant_ns - *observed <= 500'000'000;
}

HistoryContinuityKey history_continuity_key(const QualityReadRecord& r) {
  HistoryContinuityKey key;
  key.origin_registration_sequence = r.origin_registration_sequence;
  key.origin_source_revision = r.origin_source_revision;
  key.pcm_epoch = r.pcm_epoch;
  if (r.observation) key.analysis_epoch = canonical_member(*r.observation, "analysis_epoch");
  key.source = r.source;
  key.run = r.run;
  key.registration_sequence = r.registration_sequence;
  key.source_revision = r.source_revision;
  key.settings_revision = r.settings_revision;
  key.loss_generation = r.loss_generation;
  key.enabled = r.enabled;
  key.selected = r.selected;
  key.invalidated = r.invalidated;
  return key;
}

bool same_history_continuity(const QualityReadRecord& newer, const QualityReadRecord& older) {
  if (history_continuity_key(newer) != history_continuity_key(older)) return false;
  if (!newer.observation || !older.observation) return !newer.observation && !older.observation;
  const nlohmann::json& n = *newer.observation;
  const nlohmann::json& o = *older.observation;
  if (!n.is_object() || !o.is_object()) return false;
  for (const char* key :
       {"engine_run", "pcm_epoch", "analysis_epoch", "settings_revision", "channels", "format"}) {
    const auto a = n.find(key);
    const auto b = o.find(key);
    if ((a == n.end()) != (b == o.end())) return false;
    if (a != n.end() && *a != *b) return false;
  }
  const auto rate = [](const nlohmann::json& observation) -> std::optional<nlohmann::json> {
    const auto m = observation.find("measurement");
    if (m == observation.end() || !m->is_object()) return std::nullopt;
    const auto r = m->find("sample_rate");
    if (r == m->end()) return std::nullopt;
    return *r;
  };
  if (rate(n) != rate(o)) return false;
  const auto newer_time = canonical_member(n, "observed_ns");
  const auto older_time = canonical_member(o, "observed_ns");
  return newer_time && older_time && *newer_time >= *older_time;
}

nlohmann::json service_failed_document() {
  return {{"history", nlohmann::json::array()},
          {"observation", nullptr},
          {"status", "analysis_service_failed"}};
}

nlohmann::json record_to_document(const QualityReadRecord& r, const QualityReadContext& c,
                                  bool with_history, bool keep_programmes) {
  if (r.service_failed) return service_failed_document();
  if (!r.observation) {
    std::string_view status = "awaiting_valid_pcm";
    if (!r.enabled)
      status = "disabled";
    else if (!r.selected)
      status = "not_selected";
    else if (r.invalidated || r.loss_generation != 0 || (r.refused_blocks && *r.refused_blocks != 0))
      status = "missed_or_invalidated_analysis";
    return no_publication_document(status, missed_blocks_value(r));
  }
  const nlohmann::json& observation = *r.observation;
  const bool current = same_observation_epoch(r, c);
  nlohmann::json history = nlohmann::json::array();
  if (with_history) {
    for (const nlohmann::json& point : r.history) {
      nlohmann::json copy = point;
      if (!keep_programmes && copy.is_object()) copy.erase("programmes");
      history.push_back(std::move(copy));
    }
  }
  nlohmann::json age = nullptr;
  if (current) age = (c.instant_ns - *canonical_member(observation, "observed_ns")) / 1'000'000;
  return {{"age_ms", std::move(age)},
          {"history", std::move(history)},
          {"history_engine_run", text_member_or_empty(observation, "engine_run")},
          {"history_epoch", text_member_or_empty(observation, "analysis_epoch")},
          {"history_is_last_known", !current},
          {"history_settings_revision", text_member_or_empty(observation, "settings_revision")},
          {"missed_blocks", missed_blocks_value(r)},
          {"observation", current ? observation : nlohmann::json(nullptr)},
          {"source_id", r.source},
          {"status", current ? "current" : "stale_or_invalidated"}};
}

nlohmann::json build_source_quality_document(const quality_views::QualityReadStore& store,
                                             std::string_view source_id, std::uint64_t now_ns,
                                             bool with_transport, bool keep_programmes,
                                             common::ClockSource& clock) {
  if (store.failed) return service_failed_document();
  const auto configured = std::ranges::find_if(
      store.sources, [&](const config::SourceConfig& s) { return s.source_id == source_id; });
  const auto found = store.history.find(source_id);
  const quality_views::HistoryEntry* entry = found == store.history.end() ? nullptr : &found->second;
  const quality_views::AnalysisSelection& settings = entry ? entry->settings : store.defaults;
  const bool enabled = settings.enabled;
  const bool selected =
      enabled && configured != store.sources.end() && configured->enabled &&
      !configured->analysis &&
      (settings.source_ids.empty() ||
       std::ranges::find(settings.source_ids, source_id) != settings.source_ids.end());
  if (entry == nullptr || !entry->current) {
    nlohmann::json document = no_publication_document(
        !enabled ? "disabled" : !selected ? "not_selected" : "awaiting_valid_pcm", nullptr);
    if (entry != nullptr && with_transport) document["history_transport"] = transport_value(*entry);
    return document;
  }
  const QualityReadRecord& current = *entry->current;
  const bool available = pcm_available(store, *entry, source_id);
  QualityReadContext context{entry->pcm_epoch, source_id, entry->registration, now_ns, available};
  nlohmann::json document = record_to_document(current, context, false, keep_programmes);
  if (with_transport) {
    if (entry->snapshot && same_history_continuity(current, *entry->snapshot))
      document["history"] =
          std::move(record_to_document(*entry->snapshot, context, true, keep_programmes)["history"]);
    document["history_transport"] = transport_value(*entry);
  }

  // The store may have been read a while ago: judge the document again at a fresh reading.
  const std::optional<std::uint64_t> fresh = common::uptime_raw_ns(clock);
  if (fresh) {
    context.instant_ns = *fresh;
    context.available = available && *fresh >= now_ns && pcm_available(store, *entry, source_id);
  } else {
    context.available = false;
  }
  if (document["status"] == "current" && !same_observation_epoch(current, context)) {
    nlohmann::json history = std::move(document["history"]);
    std::optional<nlohmann::json> transport;
    if (const auto t = document.find("history_transport"); t != document.end())
      transport = std::move(*t);
    document = record_to_document(current, context, false, keep_programmes);
    if (with_transport) {
      document["history"] = std::move(history);
      if (transport) document["history_transport"] = std::move(*transport);
    }
  }
  if (document["status"] == "current" && fresh) {
    if (const auto observed = common::parse_canonical_counter(
            text_member_or_empty(*current.observation, "observed_ns").get<std::string>());
        observed && *fresh >= *observed)
      document["age_ms"] = (*fresh - *observed) / 1'000'000;
  }
  return document;
}

nlohmann::json read_source_quality(quality_views::QualityRead& views, std::string_view source_id,
                                   std::uint64_t now_ns, bool with_transport,
                                   common::ClockSource& clock) {
  auto locked = views.lock();
  if (!locked) return service_failed_document();
  return build_source_quality_document(**locked, source_id, now_ns, with_transport, false, clock);
}

}  // namespace rtc::quality_read
