// The health of passive PTP observation: the packet observer view built from the shared capture
// status (with its staleness), and the evaluation of the two packet alarms "ptp_capture_failure"
// (the capture channel delivers no fresh snapshots) and "ptp_no_observation" (no new accepted
// PTP message within the window). Alarms are evaluated only for an enabled and required
// observer. Everything runs under the shared status lock; nothing here locks.
#pragma once

#include <cstdint>
#include <vector>

#include "model/detector.hpp"
#include "ptp/packet_alarms.hpp"
#include "status/snapshot_pieces.hpp"

namespace ptp {

inline constexpr std::string_view kCaptureRecoveredMessage =
    "Dedicated PTP capture channel recovered through consecutive fresh bound snapshots; "
    "packet/clock health is assessed separately";
inline constexpr std::string_view kEvidenceRecoveredMessage =
    "New accepted PTP packet evidence recovered through consecutive configured observations; no "
    "sender-loss or clock-lock conclusion is made";

// The view itself is status::packet_observer_status: without the alarm state it is the view the
// evaluation reads; with it, the full view with the alarm kinds and the evidence judgement.

// One evaluation at now over the view of status::packet_observer_status (without alarms); updates
// the state and returns the alarm events of this evaluation, in order.
std::vector<model::Event> evaluate_capture_health(PtpPacketAlarmState& alarms,
                                                  const status::PacketObserverStatus& view,
                                                  std::uint64_t now);

}  // namespace ptp
