// The packet alarm evaluation. A step back of the clock, another capture session or an observer
// that is not required starts the timers and counts over but never touches the alarm sets:
// alarms end only through their own recovery.
#include "ptp/capture_health.hpp"

#include <algorithm>
#include <limits>

#include "model/system_events.hpp"
#include "ptp/episodes.hpp"

namespace ptp {
namespace {

constexpr std::string_view kObservingWord = "observing";
constexpr std::uint64_t kHealthNsPerMs = 1'000'000;

std::uint64_t ms_to_ns(std::uint64_t ms) {
  return ms > std::numeric_limits<std::uint64_t>::max() / kHealthNsPerMs
             ? std::numeric_limits<std::uint64_t>::max()
             : ms * kHealthNsPerMs;
}

void reset_health(PtpPacketAlarmState& a, std::uint64_t now) {
  a.reset_at = now;
  a.capture_recovery = 0;
  a.evidence_recovery = 0;
  a.capture_failure_timer = {};
  a.no_observation_timer = {};
  a.last_sequence.reset();
  a.last_accepted.reset();
  a.last_evidence_at.reset();
}

bool timer_elapsed(PacketAlarmTimer& timer, std::uint64_t now, std::uint64_t ms) {
  if (!timer.running) timer = {true, now};
  return now - timer.since >= ms_to_ns(ms);
}

CaptureBinding binding_of(const PtpPacketObservation& d) {
  return {d.scope.interface_name,
          d.context_id,
          d.session_id,
          d.observation_clock_id,
          d.observation_generation,
          d.scope.network_namespace_id,
          d.scope.interface_generation,
          d.scope.ifindex,
          d.scope.vlan_id};
}

void bump_capped(std::uint32_t& count, std::uint32_t cap) {
  if (count < cap) ++count;
}

}  // namespace

std::vector<model::Event> evaluate_capture_health(PtpPacketAlarmState& a,
                                                  const status::PacketObserverStatus& view,
                                                  std::uint64_t now) {
  std::vector<model::Event> events;
  a.evidence_valid = false;
  if (a.last_evaluation_at && now < *a.last_evaluation_at) {
    reset_health(a, now);
    a.binding.reset();
    a.last_evaluation_at = now;
    return events;
  }
  a.last_evaluation_at = now;
  const PacketAlarmSettings& s = a.settings;
  if (!s.enabled || !s.required) {
    reset_health(a, now);
    a.binding.reset();
    return events;
  }

  if (view.status != kObservingWord || !view.current || !view.global) {
    a.reset_at = now;
    a.capture_recovery = 0;
    a.evidence_recovery = 0;
    a.no_observation_timer = {};
    a.last_sequence.reset();
    a.last_accepted.reset();
    a.last_evidence_at.reset();
    if (timer_elapsed(a.capture_failure_timer, now, s.alert_after_ms))
      raise_episode(a, kCaptureFailureEpisode, capture_failure_message(view.reason), now, events);
    return events;
  }

  a.capture_failure_timer = {};
  const PtpPacketObservation& global = *view.global;
  CaptureBinding binding = binding_of(global);
  if (!a.binding || *a.binding != binding) {
    reset_health(a, now);
    a.binding = std::move(binding);
  }

  const std::uint64_t window_ns = ms_to_ns(s.no_observation_ms);
  if (a.last_evidence_at && now - *a.last_evidence_at >= window_ns) a.evidence_recovery = 0;

  if (!a.last_sequence || global.sequence > *a.last_sequence) {
    a.last_sequence = global.sequence;
    bump_capped(a.capture_recovery, s.recovery_observations);
    if (a.capture_recovery >= s.recovery_observations)
      model::clear_system_episode(a, kCaptureFailureEpisode, kCaptureRecoveredMessage, now, events);
    const std::uint64_t accepted = global.parse_counts[0];
    const std::optional<std::uint64_t> before = a.last_accepted;
    if (before && accepted < *before) {
      a.evidence_recovery = 0;
      a.last_evidence_at.reset();
      a.reset_at = now;
      a.no_observation_timer = {};
    }
    a.last_accepted = accepted;
    if (before && accepted > *before) {
      a.last_evidence_at = now;
      a.no_observation_timer = {};
      bump_capped(a.evidence_recovery, s.recovery_observations);
      if (a.evidence_recovery >= s.recovery_observations)
        model::clear_system_episode(a, kNoObservationEpisode, kEvidenceRecoveredMessage, now,
                                    events);
    }
  }

  const std::uint64_t reference = a.last_evidence_at ? *a.last_evidence_at : a.reset_at;
  if (a.last_evidence_at && now >= *a.last_evidence_at)
    a.evidence_valid = now - *a.last_evidence_at < window_ns;
  if (now - reference < window_ns) {
    a.no_observation_timer = {};
    return events;
  }
  a.evidence_recovery = 0;
  if (timer_elapsed(a.no_observation_timer, now, s.alert_after_ms))
    raise_episode(a, kNoObservationEpisode, kNoObservationMessage, now, events);
  return events;
}

}  // namespace ptp
