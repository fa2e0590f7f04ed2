// The runtime-state snapshot projection, the software-source and software-alarm checks, the
// read of the `state` row and the filters against the current configuration. Values are moved
// out of the status document, never copied.
#include "persistence/snapshot.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/record.hpp"
#include "config/thresholds.hpp"
#include "media_link/observations.hpp"
#include "model/http_source.hpp"
#include "store/event_context.hpp"
#include "store/net_interface_observation.hpp"
#include "store/thresholds.hpp"

namespace persistence {
namespace {

using nlohmann::json;

constexpr std::string_view kReadState = "SELECT payload FROM state WHERE id=1";

constexpr std::array<std::string_view, 17> kSourceKeys{"source_id",
                                                       "media_interface",
                                                       "media_interface_b",
                                                       "label",
                                                       "channels",
                                                       "enabled",
                                                       "state",
                                                       "engine_run",
                                                       "stream_generation",
                                                       "format",
                                                       "rate",
                                                       "telemetry_age_ms",
                                                       "last_packet_age_ms",
                                                       "last_pcm_age_ms",
                                                       "meter_age_ms",
                                                       "packet_valid",
                                                       "pcm_valid"};
constexpr std::array<std::string_view, 11> kAlarmKeys{"id",
                                                      "kind",
                                                      "channel",
                                                      "state",
                                                      "active",
                                                      "acknowledged",
                                                      "muted",
                                                      "muted_until_utc",
                                                      "mute_remaining_ms",
                                                      "observation_valid",
                                                      "hold_evidence_ms"};
constexpr std::array<std::string_view, 5> kMeterKeys{"channel", "peak_dbfs", "rms_dbfs",
                                                     "below_floor", "valid"};
constexpr std::array<std::string_view, 9> kMeterThresholdKeys{
    "silence_enabled",      "silence_raise_dbfs",       "silence_clear_dbfs",
    "silence_raise_ns",     "silence_clear_ns",         "near_full_scale_enabled",
    "near_full_scale_dbfs", "near_full_scale_raise_ns", "near_full_scale_clear_ns"};
constexpr std::array<std::string_view, 11> kSoftwareSourceKeys{"source_id",
                                                               "label",
                                                               "kind",
                                                               "profile",
                                                               "source_definition_sha256",
                                                               "observed_identity",
                                                               "observation_valid",
                                                               "quality_repeat_period_ms",
                                                               "thresholds",
                                                               "quality_policy",
                                                               "alarms"};
constexpr std::array<std::string_view, 2> kChannelAlarmKinds{"silence", "near_full_scale"};
constexpr std::array<std::string_view, 7> kSourceAlarmKinds{
    "true_peak",       "loudness_low",    "loudness_high",    "repeated_audio",
    "phase_inversion", "missing_channel", "channel_imbalance"};
constexpr std::array<std::string_view, 5> kAlarmStates{"active", "inactive", "disabled",
                                                       "pending_raise", "pending_clear"};
constexpr std::size_t kLabelMaxBytes = 128;
constexpr std::size_t kAlarmMessageMaxBytes = 64;
constexpr std::uint64_t kRepeatPeriodMinMs = 2000;
constexpr std::uint64_t kRepeatPeriodMaxMs = 120000;

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (w == word) return true;
  return false;
}

bool is_scalar(const json& v) {
  return v.is_null() || v.is_boolean() || v.is_number();
}
bool is_non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits, or 32 of them; either case; not all zeros.
bool is_software_source_id(std::string_view id) {
  bool hyphenated = id.size() == 36;
  if (!hyphenated && id.size() != 32) return false;
  bool nonzero = false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return false;
      continue;
    }
    if (!is_hex(c)) return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

// No code point below 32 and none from 127 to 159 (C1 controls are 0xC2 0x80..0x9F in UTF-8).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The members a stored software source may lack once the restore filter has passed over it.
bool is_forgotten_at_restore(std::string_view key) {
  return key == "observed_identity" || key == "quality_repeat_period_ms";
}

json project_alarm(json& alarm) {
  json out = json::object();
  if (!alarm.is_object()) return out;
  for (std::string_view key : kAlarmKeys) {
    if (auto it = alarm.find(key); it != alarm.end()) out[std::string(key)] = std::move(*it);
  }
  return out;
}

json project_meter(json& meter) {
  json out = json::object();
  json thresholds = json::object();
  if (meter.is_object()) {
    for (std::string_view key : kMeterKeys) {
      if (auto it = meter.find(key); it != meter.end() && is_scalar(*it))
        out[std::string(key)] = std::move(*it);
    }
    if (auto t = meter.find("thresholds"); t != meter.end() && t->is_object()) {
      for (std::string_view key : kMeterThresholdKeys) {
        if (auto it = t->find(key); it != t->end() && (it->is_boolean() || it->is_number()))
          thresholds[std::string(key)] = std::move(*it);
      }
    }
  }
  out["thresholds"] = std::move(thresholds);
  return out;
}

json project_counters(json* counters) {
  json out = json::object();
  if (!counters || !counters->is_object()) return out;
  std::size_t examined = 0;
  for (auto it = counters->begin(); it != counters->end() && examined < kSnapshotCounters;
       ++it, ++examined) {
    if (it.key().size() > kSnapshotCounterNameMax) continue;
    if (it->is_null() || is_non_negative_integer(*it)) out[it.key()] = std::move(*it);
  }
  return out;
}

json project_source(json& source) {
  json out = json::object();
  if (!source.is_object()) {
    out["alarms"] = json::array();
    out["meters"] = json::array();
    out["counters"] = json::object();
    return out;
  }
  for (std::string_view key : kSourceKeys) {
    if (auto it = source.find(key); it != source.end()) out[std::string(key)] = std::move(*it);
  }
  json alarms = json::array();
  if (auto it = source.find("alarms"); it != source.end() && it->is_array()) {
    for (json& alarm : *it) alarms.push_back(project_alarm(alarm));
  }
  out["alarms"] = std::move(alarms);
  json meters = json::array();
  if (auto it = source.find("meters"); it != source.end() && it->is_array()) {
    for (std::size_t i = 0; i < it->size() && i < kSnapshotMeters; ++i)
      meters.push_back(project_meter((*it)[i]));
  }
  out["meters"] = std::move(meters);
  auto counters = source.find("counters");
  out["counters"] = project_counters(counters != source.end() ? &*counters : nullptr);
  return out;
}

const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The software-source entry as kept, or nothing when any field is missing, mistyped or breaks
// its rule.
std::optional<json> checked_software_source(json& entry) {
  if (!entry.is_object()) return std::nullopt;
  for (std::string_view key : kSoftwareSourceKeys) {
    if (!member(entry, key) && !is_forgotten_at_restore(key)) return std::nullopt;
  }
  const json& id = entry["source_id"];
  const json& label = entry["label"];
  const json& kind = entry["kind"];
  const json& profile = entry["profile"];
  const json& digest = entry["source_definition_sha256"];
  if (!id.is_string() || !is_software_source_id(id.get_ref<const std::string&>())) return {};
  if (!label.is_string()) return {};
  const auto& label_text = label.get_ref<const std::string&>();
  if (label_text.empty() || label_text.size() > kLabelMaxBytes || has_control_character(label_text))
    return {};
  if (!kind.is_string() || !profile.is_string()) return {};
  const auto& kind_text = kind.get_ref<const std::string&>();
  const auto& profile_text = profile.get_ref<const std::string&>();
  const bool mp3 =
      kind_text == "http_mp3" && profile_text == "mpeg1_layer3_44k1_or_48k_mono_stereo_v1";
  const bool opus = kind_text == "http_ogg_opus" && profile_text == "stereo_48k_20ms_v1";
  if (!mp3 && !opus) return {};
  if (!digest.is_string() || !is_lower_hex_digest(digest.get_ref<const std::string&>())) return {};
  // A source that observed nothing yet has a null identity; the restore filter forgets the
  // identity and the repeat period, which a restarted source observes anew.
  if (const json* identity = member(entry, "observed_identity")) {
    if (!store::read_software_event_context(*identity)) return {};
  }
  if (!entry["observation_valid"].is_boolean()) return {};
  if (const json* repeat = member(entry, "quality_repeat_period_ms")) {
    if (!is_non_negative_integer(*repeat) || repeat->get<std::uint64_t>() < kRepeatPeriodMinMs ||
        repeat->get<std::uint64_t>() > kRepeatPeriodMaxMs)
      return {};
  }
  if (!store::read_channel_thresholds_list(entry["thresholds"])) return {};
  if (!config::read_monitor_settings(entry["quality_policy"])) return {};
  if (!entry["alarms"].is_array()) return {};
  if (software_alarms_invalid(entry["alarms"], id.get_ref<const std::string&>())) return {};
  json out = json::object();
  for (std::string_view key : kSoftwareSourceKeys) {
    auto it = entry.find(key);
    if (it != entry.end()) {
      out[std::string(key)] = std::move(*it);
    } else if (key == "observed_identity") {
      out[std::string(key)] = nullptr;
    }
  }
  return out;
}

bool software_alarm_invalid(const json& alarm, std::string_view source_id) {
  if (!alarm.is_object()) return true;
  const json* kind = member(alarm, "kind");
  const json* id = member(alarm, "id");
  const json* state = member(alarm, "state");
  const json* channel = member(alarm, "channel");
  const json* message = member(alarm, "message");
  if (!kind || !kind->is_string() || !id || !id->is_string() || !state || !state->is_string())
    return true;
  const auto& kind_text = kind->get_ref<const std::string&>();
  const auto& id_text = id->get_ref<const std::string&>();
  if (channel && !channel->is_null()) {
    if (!is_non_negative_integer(*channel)) return true;
    const std::uint64_t c = channel->get<std::uint64_t>();
    if (c < 1 || c > 2 || !one_of(kind_text, kChannelAlarmKinds)) return true;
    if (id_text != std::string(source_id) + ":" + kind_text + ":" + std::to_string(c)) return true;
  } else {
    if (!one_of(kind_text, kSourceAlarmKinds)) return true;
    if (id_text != std::string(source_id) + ":" + kind_text) return true;
  }
  if (!one_of(state->get_ref<const std::string&>(), kAlarmStates)) return true;
  if (message && !message->is_null()) {
    if (!message->is_string()) return true;
    const auto& text = message->get_ref<const std::string&>();
    if (text.size() > kAlarmMessageMaxBytes || has_control_character(text)) return true;
  }
  return false;
}

// The media-link summary: the canonical list of the stored one; null when absent.
json media_link_summary(const json* links) {
  if (!links || links->is_null()) return nullptr;
  return media_link::canonical_links(*links);
}

}  // namespace

}  // namespace persistence

template <>
struct common::RecordSchema<persistence::StorageHealth> {
  using S = persistence::StorageHealth;
  static constexpr std::string_view name = "StorageHealth";
  static constexpr auto fields =
      std::make_tuple(common::field<&S::active>("active"),
                      common::field<&S::observation_state>("observation_state"),
                      common::field<&S::condition>("condition"),
                      common::field<&S::observation_valid>("observation_valid"),
                      common::field<&S::observed_monotonic_ns>("observed_monotonic_ns"),
                      common::field<&S::root_cause_confirmed>("root_cause_confirmed"));
};

namespace persistence {

bool software_alarms_invalid(const nlohmann::json& alarms, std::string_view source_id) {
  if (!alarms.is_array()) return true;
  for (const json& alarm : alarms)
    if (software_alarm_invalid(alarm, source_id)) return true;
  return false;
}

nlohmann::json write_storage_health(const StorageHealth& health) {
  return common::to_json_value(health);
}

nlohmann::json build_state_snapshot(nlohmann::json status) {
  json snapshot = json::object();
  json sources = json::array();
  if (status.is_object()) {
    if (auto it = status.find("sources"); it != status.end() && it->is_array()) {
      for (json& source : *it) sources.push_back(project_source(source));
    }
  }
  snapshot["sources"] = std::move(sources);
  if (!status.is_object()) {
    snapshot["monotonic_ns"] = nullptr;
    snapshot["media_links"] = media_link_summary(nullptr);
    return snapshot;
  }

  auto monotonic = status.find("monotonic_ns");
  snapshot["monotonic_ns"] = monotonic != status.end() ? std::move(*monotonic) : json(nullptr);

  if (auto it = status.find("software_sources"); it != status.end() && it->is_array()) {
    json kept = json::array();
    for (std::size_t i = 0; i < it->size() && i < kSnapshotSoftwareSources; ++i) {
      if (auto entry = checked_software_source((*it)[i])) kept.push_back(std::move(*entry));
    }
    if (!kept.empty()) snapshot["software_sources"] = std::move(kept);
  }

  if (auto it = status.find("storage_health"); it != status.end()) {
    if (auto health = common::read_json_value<StorageHealth>(*it))
      snapshot["storage_health"] = write_storage_health(*health);
  }

  snapshot["media_links"] = media_link_summary(member(status, "media_links"));

  if (auto it = status.find("media_link_clock"); it != status.end()) {
    common::JsonNode node = common::json_node_from_value(*it);
    server::ClockIdentity clock;
    if (store::ClockIdentityCodec::read(node, clock)) {
      std::string text;
      common::StringSink sink(text);
      common::JsonWriter w(sink);
      store::ClockIdentityCodec::write(w, clock);
      snapshot["media_link_clock"] = json::parse(text);
    }
  }

  if (auto it = status.find("config_revision"); it != status.end() && is_non_negative_integer(*it))
    snapshot["config_revision"] = *it;
  return snapshot;
}

std::expected<std::optional<nlohmann::json>, std::string> read_state_row(
    common::SqliteConnection& connection) {
  auto statement = connection.prepare(kReadState);
  if (!statement) return std::unexpected(statement.error().message());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error().message());
  if (!*row) return std::optional<json>();
  auto text = statement->column_text(0);
  if (!text) return std::optional<json>();
  auto parsed = common::parse_json_value(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::optional<json>(std::move(*parsed));
}

void retain_configured_sources(const ConfigRetirementView& view, nlohmann::json& snapshot) {
  if (!snapshot.is_object()) return;
  std::uint64_t observed = 0;
  if (auto it = snapshot.find("config_revision");
      it != snapshot.end() && is_non_negative_integer(*it)) {
    observed = it->get<std::uint64_t>();
  }
  const model::AlarmFilter alarm_current = [&view](std::string_view alarm_id,
                                                   std::uint64_t revision) {
    return is_alarm_current(view, alarm_id, revision);
  };
  auto keep_current_alarms = [&](json& entry) {
    if (auto alarms = entry.find("alarms"); alarms != entry.end())
      model::retain_known_alarms(*alarms, alarm_current, observed);
  };
  if (auto list = snapshot.find("sources"); list != snapshot.end() && list->is_array()) {
    json kept = json::array();
    for (json& entry : *list) {
      const json* id = entry.is_object() ? member(entry, "source_id") : nullptr;
      if (!id || !id->is_string() || !view.source_ids.contains(id->get_ref<const std::string&>()))
        continue;
      keep_current_alarms(entry);
      kept.push_back(std::move(entry));
    }
    *list = std::move(kept);
  }
  // A software source survives only while its declaration, kind and profile are the configured
  // ones; the status model's filter decides, with the same alarm currency as above.
  if (auto list = snapshot.find("software_sources"); list != snapshot.end() && list->is_array()) {
    const model::HttpRestoreContext context{.http_sources = view.http_sources,
                                            .document_revision = observed,
                                            .alarm_retained = alarm_current};
    json kept = json::array();
    for (json& entry : *list) {
      if (model::filter_persisted_http_source(context, entry)) kept.push_back(std::move(entry));
    }
    *list = std::move(kept);
  }
}

bool is_alarm_muted(std::string_view source_id, std::optional<std::string_view> alarm_id,
                    const nlohmann::json& document) {
  if (!document.is_object()) return false;
  const json* entry = nullptr;
  for (std::string_view list_key :
       {std::string_view("sources"), std::string_view("software_sources")}) {
    const json* list = member(document, list_key);
    if (!list || !list->is_array()) continue;
    for (const json& candidate : *list) {
      const json* id = candidate.is_object() ? member(candidate, "source_id") : nullptr;
      if (id && id->is_string() && id->get_ref<const std::string&>() == source_id) {
        entry = &candidate;
        break;
      }
    }
    if (entry) break;
  }
  if (!entry) return false;
  const json* alarms = member(*entry, "alarms");
  if (!alarms || !alarms->is_array()) return false;
  for (const json& alarm : *alarms) {
    if (!alarm.is_object()) continue;
    const json* id = member(alarm, "id");
    const bool matches =
        alarm_id ? (id && id->is_string() && id->get_ref<const std::string&>() == *alarm_id)
                 : (!id || !id->is_string());
    if (!matches) continue;
    const json* muted = member(alarm, "muted");
    return muted && muted->is_boolean() && muted->get<bool>();
  }
  return false;
}

}  // namespace persistence
