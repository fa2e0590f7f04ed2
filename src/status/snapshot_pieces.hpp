// The observation records the status snapshot and the state document carry, and their writers:
// the PTP packet observer's status ("clock"."packet_observer"), the storage health observation
// ("storage_health", persistence's record and writer) and the clock identity of media-link readings
// ("media_link_clock", the stored documents' codec). Each writer gives a value tree, so members
// leave in ascending byte order of their names; every member is always written, absent values as
// null. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "notifications/event.hpp"
#include "persistence/snapshot.hpp"
#include "ptp/packet_alarms.hpp"
#include "ptp/packet_observation.hpp"
#include "server/process_settings.hpp"
#include "status/ptp_capture.hpp"

namespace status {

struct PacketObserverStatus {
  bool required = false;
  std::vector<std::string> active_alarms;
  std::vector<std::string> acknowledged_alarms;
  bool evidence_valid = false;
  std::string status;
  std::string reason;
  std::optional<std::uint64_t> age_ms;
  bool current = false;
  std::uint64_t received = 0;
  std::uint64_t rejected = 0;
  std::uint64_t sequence_gaps = 0;
  std::optional<ptp::PtpPacketObservation> global;
  std::vector<ptp::PtpPacketObservation> peers;
};

// "received", "rejected" and "sequence_gaps" as counters (decimal texts), "global" null without
// a record, "peers" in observer order.
nlohmann::json write_stream_counters(const PacketObserverStatus& observer);
// {"boot_id","monotonic_namespace"}, either null when not known.
nlohmann::json write_clock_identity(const notifications::AnchorClock& clock);
// The storage health observation's six members.
nlohmann::json write_observation_state(const persistence::StorageHealth& health);

// The packet observer as the PTP capture cell shows it at now (uptime clock): its state word and
// message ("stale" with its own reason for an observing channel whose last telemetry is older
// than stale_ms or lies after now), "current", its three counters, the age of its last
// telemetry, copies of the retained documents (peers in slot order) and "required"; no alarm
// kinds and "evidence_valid" false.
PacketObserverStatus packet_observer_status(const PtpCaptureStatus& capture, std::uint64_t now);
// The same with the alarm state's active and acknowledged kinds, each in set order, and
// "evidence_valid": the last evaluation found evidence within the window, none of its instants
// lies after now, the evidence is younger than no_observation_ms and the view is current.
PacketObserverStatus packet_observer_status(const PtpCaptureStatus& capture,
                                            const ptp::PtpPacketAlarmState& alarms,
                                            std::uint64_t now);

// The storage health while no storage observer runs in this build: nothing observed since the
// start, at `started_at` on the uptime clock.
persistence::StorageHealth unobserved_storage_health(std::uint64_t started_at);

}  // namespace status
