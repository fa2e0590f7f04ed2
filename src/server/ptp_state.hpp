// The server's side of PTP observation: the PTP monitor and packet observer settings installed
// into the monitoring state at start, the intake of the capture owner's events, the periodic
// evaluation of the packet alarms, and the fold of one LinuxPTP management reading. Every step
// takes the monitoring state's lock for its duration and publishes the status snapshot with the
// alarm events it produced.
#pragma once

#include <cstdint>
#include <string>

#include "config/ptp.hpp"
#include "model/ptp_monitor.hpp"
#include "ptp/capture_event.hpp"
#include "status/state.hpp"

namespace server {

// The model's PTP monitor (endpoint resolved from the settings), the capture status's initial
// word with "required" and "stale_ms", and the packet alarm settings. Called once at start,
// before any thread reports.
void install_ptp_state(status::MonitorState& state, const config::PtpConfig& ptp,
                       const config::PacketObserverConfig& observer, std::uint64_t now);

// Applies one capture owner event at the uptime clock's now, bumps the change signal, evaluates
// the packet alarms on the new view and publishes the status snapshot with their events.
void publish_ptp_capture_event(status::GuardedMonitorState& monitor,
                               const ptp::CaptureEvent& event);

// Evaluates the packet alarms at now (the caller holds the lock) and publishes the snapshot when
// the evaluation produced events.
void evaluate_packet_alarms(status::MonitorState& state, std::uint64_t now);

// Folds one management reading into the model's PTP monitor, bumps the change signal and
// publishes the status snapshot with the monitor's events.
void apply_ptp_reading(status::GuardedMonitorState& monitor, model::PtpReading reading);

}  // namespace server
