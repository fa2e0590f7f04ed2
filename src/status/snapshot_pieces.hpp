// The observation records the status snapshot and the state document carry, and their writers:
// the PTP packet observer's status ("clock"."packet_observer"), the PTP health ("clock"."ptp"),
// the storage health observation ("storage_health", persistence's record and writer) and the
// clock identity of media-link readings ("media_link_clock", the stored documents' codec). Each
// writer gives a value tree, so members leave in ascending byte order of their names; every member
// is always written, absent values as null. Pure.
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

struct PtpHealth {
  std::optional<std::string> active_alarm;
  std::string status;
  std::string reason;
  std::string endpoint;
  std::optional<std::uint64_t> age_ms;
  std::optional<std::uint64_t> measurement_age_ms;
  std::optional<std::uint64_t> last_success_unix_ms;
  std::uint64_t threshold_ns = 0;
  std::uint64_t consecutive_good = 0;
  std::uint64_t required_good = 0;
  std::optional<nlohmann::json> profile_diagnostics;
  // The members of the PTP assessment record itself, written by the clock reference; an object.
  nlohmann::json assessment = nlohmann::json::object();
};

// "received", "rejected" and "sequence_gaps" as counters (decimal texts), "global" null without
// a record, "peers" in observer order.
nlohmann::json write_stream_counters(const PacketObserverStatus& observer);
// The assessment's own members first, then the health members over them.
nlohmann::json write_health_probe(const PtpHealth& health);
// {"boot_id","monotonic_namespace"}, either null when not known.
nlohmann::json write_clock_identity(const notifications::AnchorClock& clock);
// The storage health observation's six members.
nlohmann::json write_observation_state(const persistence::StorageHealth& health);

// The packet observer as the PTP capture cell shows it at now (uptime clock): its state word and
// message, its three counters and the age of its last telemetry. Observation is never required
// and no alarm or evidence exists until the clock reference assesses it.
PacketObserverStatus packet_observer_status(const PtpCaptureStatus& capture, std::uint64_t now);
// The same with the alarm state's active and acknowledged kinds, each in set order.
PacketObserverStatus packet_observer_status(const PtpCaptureStatus& capture,
                                            const ptp::PtpPacketAlarmState& alarms,
                                            std::uint64_t now);

// The PTP health while no clock reference assesses PTP in this build: "unavailable".
PtpHealth unassessed_ptp_health();

// The storage health while no storage observer runs in this build: nothing observed since the
// start, at `started_at` on the uptime clock.
persistence::StorageHealth unobserved_storage_health(std::uint64_t started_at);

}  // namespace status
