// The alarm book of the passive PTP packet observer: which of its episodes ("ptp_capture_failure",
// "ptp_no_observation") are active, and which of those an operator acknowledged. An episode is
// acknowledged only while it is active. Kept under the shared status lock; the observer's
// health evaluation raises and acknowledges, the status model's episode step ends them.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace ptp {

// The observer's two episodes.
inline constexpr std::string_view kCaptureFailureEpisode = "ptp_capture_failure";
inline constexpr std::string_view kNoObservationEpisode = "ptp_no_observation";

// The episode sets of the packet observer's alarm state; its timers and recovery counts join
// them when the health evaluation is built.
struct PtpPacketAlarmState {
  std::set<std::string, std::less<>> active_alarms;
  std::set<std::string, std::less<>> acknowledged_alarms;
};

}  // namespace ptp
