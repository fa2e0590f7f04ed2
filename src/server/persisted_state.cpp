// Restore of the durable alarm state. The flags are checked before the model is touched, so a
// refused start leaves the state as it was; the document's restore itself never fails (what does
// not match a source or detector of the model is skipped).
#include "server/persisted_state.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/restore.hpp"
#include "status/committed.hpp"
#include "status/publisher.hpp"

namespace server {

std::expected<void, std::string> restore_persisted_state(
    status::MonitorState& state, const persistence::PersistedState& persisted, std::uint64_t now) {
  if (!persisted.ptp_active_alarms) return std::unexpected(persisted.ptp_active_alarms.error());
  if (!persisted.ptp_acknowledged_alarms)
    return std::unexpected(persisted.ptp_acknowledged_alarms.error());
  if (!persisted.storage_health_alarm)
    return std::unexpected(persisted.storage_health_alarm.error());

  state.ptp_packet_alarms =
      restored_packet_alarms(*persisted.ptp_active_alarms, *persisted.ptp_acknowledged_alarms);
  state.storage_health.active = *persisted.storage_health_alarm;
  if (state.persistence)
    state.highest_committed_sequence = std::max(
        state.highest_committed_sequence, status::committed_event_sequence(*state.persistence));

  // Last, so that the snapshot published with the events shows the flags above too.
  if (persisted.document) {
    std::vector<model::Event> events = model::restore_alarms(state.model, *persisted.document, now);
    // A refused batch is counted as lost by the state store and shows as a history gap; the
    // restored alarms stay in the model either way.
    if (!events.empty()) (void)status::publish_status_snapshot(state, std::move(events), now);
  }
  return {};
}

ptp::PtpPacketAlarmState restored_packet_alarms(std::span<const std::string> active,
                                                std::span<const std::string> acknowledged) {
  ptp::PtpPacketAlarmState alarms;
  for (const std::string& kind : active) {
    if (kind == ptp::kCaptureFailureEpisode || kind == ptp::kNoObservationEpisode)
      alarms.active_alarms.insert(kind);
  }
  for (const std::string& kind : acknowledged) {
    if (alarms.active_alarms.contains(kind)) alarms.acknowledged_alarms.insert(kind);
  }
  return alarms;
}

}  // namespace server
