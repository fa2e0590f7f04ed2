// The full server's restore of the durable alarm state into a new monitoring state: the alarms
// left unresolved at the last run come back in the status model (their events published), the
// packet observer's episodes and the storage-health alarm take their stored flags, and the
// committed sequence starts at the database's high water. Runs once at start, before the state
// is shared; a flag that could not be read refuses the start.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "persistence/client.hpp"
#include "ptp/packet_alarms.hpp"
#include "status/state.hpp"

namespace server {

// The packet observer's episodes from the durable kinds: only "ptp_capture_failure" and
// "ptp_no_observation" are active (a set, so sorted and without repeats), and an acknowledged
// kind counts only while active.
ptp::PtpPacketAlarmState restored_packet_alarms(std::span<const std::string> active,
                                                std::span<const std::string> acknowledged);

// Restores `persisted` into `state` at now (uptime clock): the alarms of the stored document
// through the status model's restore, their events published with the status snapshot; the
// packet observer's episodes; the storage-health flag; the committed sequence from the
// persistence client's high water when the state has one. Fails with the first unreadable
// flag's text, before anything else is changed.
std::expected<void, std::string> restore_persisted_state(
    status::MonitorState& state, const persistence::PersistedState& persisted, std::uint64_t now);

}  // namespace server
