// Currency checks: which observed alarm events still belong to the committed configuration.
#include "persistence/currency.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "config/document.hpp"
#include "notifications/event.hpp"
#include "persistence/client.hpp"
#include "persistence/db.hpp"
#include "store/event_context.hpp"

namespace persistence {
namespace {

using nlohmann::json;

// Fixed sentences.
constexpr std::string_view kEpisodeNotActive = "PTP packet observer episode is not active";
constexpr std::string_view kEpisodeAcknowledged =
    "PTP packet observer episode is already acknowledged";
constexpr std::string_view kEpisodeAckMessage =
    "Required PTP packet observer episode acknowledged; condition remains active";

constexpr std::string_view kSystemSource = "system";
constexpr std::string_view kStorageHealth = "storage_health";

// Channel alarms, alarms of any channel count, and alarms of stereo sources only.
constexpr std::string_view kChannelKinds[] = {"silence", "near_full_scale"};
constexpr std::string_view kSourceKinds[] = {"true_peak", "loudness_low", "loudness_high",
                                             "repeated_audio"};
constexpr std::string_view kStereoKinds[] = {"phase_inversion", "missing_channel",
                                             "channel_imbalance"};

template <std::size_t N>
bool is_one_of(std::string_view kind, const std::string_view (&kinds)[N]) {
  for (std::string_view k : kinds)
    if (k == kind) return true;
  return false;
}

// A member that is present and not null.
const json* present(const json& event, std::string_view key) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return nullptr;
  return &*it;
}

bool is_system_wide(const json& event, const persistence::AlarmEventFacts& facts,
                    const AlarmEventPredicate& is_ptp_alarm_transition) {
  if (persistence::is_system_ptp_alarm(facts) ||
      persistence::is_ptp_packet_alarm_acknowledgement(facts))
    return true;
  if (is_ptp_alarm_transition && is_ptp_alarm_transition(event)) return true;
  return facts.source_id == kSystemSource && facts.kind == kStorageHealth &&
         facts.alarm_id == kStorageHealth && !facts.has_channel;
}

// The channel count the event's media gives for the source, or none when it does not match.
std::optional<std::uint64_t> media_channels(const config::HttpAudioSourceConfig& source,
                                            const store::SoftwareEventContext& context) {
  if (context.source_revision == 0 || context.fetch_epoch == 0) return std::nullopt;
  if (source.kind == config::HttpAudioKind::HttpMp3) {
    const auto* mp3 = std::get_if<store::Mp3Media>(&context.media.variant);
    if (!mp3 || (mp3->rate != 48000 && mp3->rate != 44100) ||
        (mp3->channels != 1 && mp3->channels != 2))
      return std::nullopt;
    return mp3->channels;
  }
  if (!std::holds_alternative<store::OggOpusMedia>(context.media.variant)) return std::nullopt;
  return 2;
}

}  // namespace

bool fits_software_source(const config::HttpAudioSourceConfig& source, const json& event) {
  if (!event.is_object()) return false;
  const persistence::AlarmEventFacts facts = persistence::alarm_event_facts(event);
  if (facts.has_audio_anchor || facts.has_programme) return false;
  const bool mute = facts.kind == "mute" && !facts.previous_state;

  std::uint64_t channels = 2;
  if (const json* software = present(event, "software")) {
    auto context = store::read_software_event_context(*software);
    if (!context || !*context) return false;
    auto counted = media_channels(source, **context);
    if (!counted) return false;
    channels = *counted;
  } else if (!mute) {
    return false;
  }

  const std::string_view id = source.source_id;
  std::string_view kind = facts.kind;
  if (mute) {
    if (!facts.alarm_id || facts.alarm_id->size() <= id.size() ||
        !facts.alarm_id->starts_with(id) || (*facts.alarm_id)[id.size()] != ':')
      return false;
    kind = facts.alarm_id->substr(id.size() + 1);
    kind = kind.substr(0, kind.find(':'));
  }

  const std::string prefix = std::string(id) + ":" + std::string(kind);
  if (is_one_of(kind, kChannelKinds)) {
    const json* channel = present(event, "channel");
    if (!channel || !channel->is_number_unsigned()) return false;
    const auto number = channel->get<std::uint64_t>();
    if (number < 1 || number > channels) return false;
    return facts.alarm_id == prefix + ":" + std::to_string(number);
  }
  if (is_one_of(kind, kSourceKinds) || (channels == 2 && is_one_of(kind, kStereoKinds))) {
    return !facts.has_channel && facts.alarm_id == prefix;
  }
  return false;
}

bool is_alarm_event_current(const ConfigRetirementView& view,
                            std::span<const config::HttpAudioSourceConfig> http_sources,
                            const json& event, std::uint64_t observed_revision,
                            const AlarmEventPredicate& is_ptp_alarm_transition) {
  if (!event.is_object()) return false;
  const persistence::AlarmEventFacts facts = persistence::alarm_event_facts(event);
  if (is_system_wide(event, facts, is_ptp_alarm_transition)) {
    return !facts.has_software && observed_revision <= view.revision;
  }
  for (const config::HttpAudioSourceConfig& source : http_sources) {
    if (source.source_id != facts.source_id) continue;
    return fits_software_source(source, event) && facts.alarm_id &&
           is_alarm_current(view, *facts.alarm_id, observed_revision);
  }
  if (facts.has_software) return false;
  return view.source_ids.contains(std::string(facts.source_id)) && facts.alarm_id &&
         is_alarm_current(view, *facts.alarm_id, observed_revision);
}

int snmp_trap_gate(WorkerHealth& health, const json& event, std::uint64_t observed_revision,
                   const std::any& argument, const SnmpTrapSender& sender,
                   const AlarmEventPredicate& is_ptp_alarm_transition) {
  if (health.commit_gate.poisoned()) return kSnmpTrapSuppressed;
  std::shared_lock lock(health.current_config_lock);
  if (health.committed_view) {
    std::span<const config::HttpAudioSourceConfig> http_sources;
    if (health.current_config) http_sources = health.current_config->http_audio_sources;
    if (!is_alarm_event_current(*health.committed_view, http_sources, event, observed_revision,
                                is_ptp_alarm_transition))
      return kSnmpTrapSuppressed;
    return sender(argument);
  }
  if (health.editable_config_present.load(std::memory_order_acquire)) return kSnmpTrapSuppressed;
  return sender(argument);
}

std::expected<std::string, std::string> acknowledge_ptp_observer_episode(
    PtpObserverEpisodes& episodes, std::string_view alarm_id, std::uint64_t monotonic_ns) {
  if (!episodes.active.contains(alarm_id)) return std::unexpected(std::string(kEpisodeNotActive));
  if (episodes.acknowledged.contains(alarm_id)) {
    return std::unexpected(std::string(kEpisodeAcknowledged));
  }
  notifications::AlarmEvent event;
  event.source_id = std::string(kSystemSource);
  event.alarm_id = std::string(alarm_id);
  event.kind = "acknowledged";
  event.state = "active";
  event.previous_state = "active";
  event.message = std::string(kEpisodeAckMessage);
  event.monotonic_ns = monotonic_ns;
  std::string out = notifications::alarm_event_text(event);
  episodes.acknowledged.emplace(alarm_id);
  return out;
}

}  // namespace persistence
