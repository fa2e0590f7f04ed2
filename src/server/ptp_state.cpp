// PTP observation in the monitoring state. The capture owner and the clock-health thread never
// touch the state themselves: they hand their events and readings to these steps.
#include "server/ptp_state.hpp"

#include "common/clock.hpp"
#include "ptp/capture_health.hpp"
#include "status/publisher.hpp"

namespace server {
namespace {

// A snapshot goes out with the events; without any, only waiting telemetry is flushed.
void publish_ptp_events(status::MonitorState& s, std::vector<model::Event> events,
                        std::uint64_t now) {
  if (events.empty())
    (void)status::publish_status_snapshot_now(s, now);
  else
    (void)status::publish_status_snapshot(s, std::move(events), now);
}

}  // namespace

void install_ptp_state(status::MonitorState& s, const config::PtpConfig& ptp,
                       const config::PacketObserverConfig& observer, std::uint64_t now) {
  s.model.ptp_monitor = model::new_ptp_monitor(ptp, now);
  s.ptp_capture = status::initial_ptp_capture_status(observer.enabled);
  s.ptp_capture.required = observer.required;
  s.ptp_capture.stale_ms = observer.stale_ms;
  ptp::PacketAlarmSettings& a = s.ptp_packet_alarms.settings;
  a.enabled = observer.enabled;
  a.required = observer.required;
  a.alert_after_ms = observer.alert_after_ms;
  a.no_observation_ms = observer.no_observation_ms;
  a.stale_ms = observer.stale_ms;
  a.recovery_observations = observer.recovery_observations;
  a.profile = observer.profile == config::PacketObserverProfile::St2059_2_2021 ? 1 : 0;
}

void evaluate_packet_alarms(status::MonitorState& s, std::uint64_t now) {
  const status::PacketObserverStatus view = status::packet_observer_status(s.ptp_capture, now);
  std::vector<model::Event> events = ptp::evaluate_capture_health(s.ptp_packet_alarms, view, now);
  if (!events.empty()) publish_ptp_events(s, std::move(events), now);
}

void publish_ptp_capture_event(status::GuardedMonitorState& monitor,
                               const ptp::CaptureEvent& event) {
  std::lock_guard lock(monitor.mutex);
  status::MonitorState& s = monitor.state;
  const std::uint64_t now = common::uptime_raw_now_ns();
  status::apply_ptp_capture_event(s.ptp_capture, event, now);
  s.change_signal->bump_and_notify();
  const status::PacketObserverStatus view = status::packet_observer_status(s.ptp_capture, now);
  std::vector<model::Event> events = ptp::evaluate_capture_health(s.ptp_packet_alarms, view, now);
  publish_ptp_events(s, std::move(events), now);
}

void apply_ptp_reading(status::GuardedMonitorState& monitor, model::PtpReading reading) {
  std::lock_guard lock(monitor.mutex);
  status::MonitorState& s = monitor.state;
  const std::uint64_t now = common::uptime_raw_now_ns();
  const auto unix_ms = common::wall_clock_unix_ms();
  std::vector<model::Event> events =
      model::update_ptp_monitor(s.model.ptp_monitor, std::move(reading), now,
                                unix_ms > 0 ? static_cast<std::uint64_t>(unix_ms) : 0);
  s.change_signal->bump_and_notify();
  publish_ptp_events(s, std::move(events), now);
}

}  // namespace server
