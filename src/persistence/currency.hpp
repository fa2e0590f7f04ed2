// Whether an observed alarm event is still current under the retirement view of the committed
// configuration, the fit of an event to an HTTP audio source, the gate the SNMP service sends
// its traps through, and the acknowledgement of a PTP packet observer episode. The checks are
// pure over immutable inputs and run on any thread.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/http_source.hpp"
#include "persistence/retirement.hpp"

namespace persistence {

struct WorkerHealth;

// The alarm model's recognition of a PTP packet alarm transition; empty recognises none.
using AlarmEventPredicate = std::function<bool(const nlohmann::json& event)>;

// Whether an event (an alarm event document) fits the HTTP audio source `source`: its media,
// its alarm kind and channel, and its alarm identifier.
bool fits_software_source(const config::HttpAudioSourceConfig& source, const nlohmann::json& event);

// Whether an event observed under `observed_revision` is still current under `view`;
// `http_sources` are the HTTP audio source definitions of the view's configuration.
bool is_alarm_event_current(const ConfigRetirementView& view,
                            std::span<const config::HttpAudioSourceConfig> http_sources,
                            const nlohmann::json& event, std::uint64_t observed_revision,
                            const AlarmEventPredicate& is_ptp_alarm_transition = {});

// The answer of the SNMP trap gate when it does not deliver.
inline constexpr int kSnmpTrapSuppressed = 2;

using SnmpTrapSender = std::function<int(const std::any& argument)>;

// Delivers a trap (calls `sender` with `argument` and returns its result) when the event is
// current under the committed configuration; with no committed configuration, only while no
// editable configuration was present. Otherwise, and while the commit gate is poisoned,
// answers kSnmpTrapSuppressed. The check and the call run under the read side of the
// committed configuration's lock.
int snmp_trap_gate(WorkerHealth& health, const nlohmann::json& event,
                   std::uint64_t observed_revision, const std::any& argument,
                   const SnmpTrapSender& sender,
                   const AlarmEventPredicate& is_ptp_alarm_transition = {});

// The episodes of the PTP packet observer that an operator may acknowledge.
struct PtpObserverEpisodes {
  std::set<std::string, std::less<>> active;
  std::set<std::string, std::less<>> acknowledged;
};

// Marks an active episode acknowledged and returns the acknowledgement event as compact JSON,
// stamped with `monotonic_ns`; refuses an episode that is not active or already acknowledged.
std::expected<std::string, std::string> acknowledge_ptp_observer_episode(
    PtpObserverEpisodes& episodes, std::string_view alarm_id, std::uint64_t monotonic_ns);

}  // namespace persistence
