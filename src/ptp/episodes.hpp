// Raising an episode of the PTP packet observer's alarm book: an episode is raised at most once
// while it stays active, and each raise starts unacknowledged and records one "active" system
// event. The caller holds the lock of the state that holds the book (the status model's, while the
// status is published); nothing here takes a lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/detector.hpp"
#include "ptp/packet_alarms.hpp"

namespace ptp {

// The fixed message of "ptp_no_observation" (205 bytes).
inline constexpr std::string_view kNoObservationMessage =
    "Required PTP observer has no new accepted packet evidence in the configured monitoring "
    "window. Capture completeness and interval drops are unverified; this does not establish "
    "sender or network packet loss.";

// The message of "ptp_capture_failure" around the capture error's text.
std::string capture_failure_message(std::string_view capture_error);

// Inserts the name into the active set. When it was active already nothing else happens;
// otherwise it leaves the acknowledged set and the "active" event (previous state "inactive")
// with the whole message and the evaluation time is appended to events.
void raise_episode(PtpPacketAlarmState& book, std::string_view name, std::string_view message,
                   std::uint64_t monotonic_ns, std::vector<model::Event>& events);

}  // namespace ptp
