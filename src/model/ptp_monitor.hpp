// The health assessment of the local PTP daemon: one management sample (or the failure to get
// one) per poll folds into the monitor, which decides the daemon's status and reason, counts
// fresh in-threshold samples, follows the grandmaster's stability and raises and recovers the
// alarms "ptp_stale", "ptp_offset" and "ptp_lost_sync" (at most one active). The monitor lives in
// the status model; only the monitoring thread updates it, holding the model's lock, and the
// PTP status view reads it under the same lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ptp.hpp"
#include "model/detector.hpp"
#include "store/tags.hpp"

namespace model {

// One port of the daemon's port data set, as the management answer gives it.
struct PtpPort {
  std::string identity;
  std::optional<std::string> state;  // e.g. "SLAVE", "MASTER", "LISTENING"
  std::optional<std::string> timestamping;
  std::optional<std::string> interface;
  std::optional<std::int8_t> log_announce_interval;
  std::optional<std::uint8_t> announce_receipt_timeout;
  std::optional<std::int8_t> log_sync_interval;
  std::optional<std::int8_t> log_min_delay_req_interval;
  std::optional<std::int8_t> log_min_pdelay_req_interval;
  std::optional<std::uint8_t> delay_mechanism;
  std::optional<std::uint8_t> version_number;

  bool operator==(const PtpPort&) const = default;
};

struct PtpClockQuality {
  std::optional<std::uint8_t> clock_class;
  std::optional<std::string> clock_accuracy;
  std::optional<std::uint16_t> offset_scaled_log_variance;

  bool operator==(const PtpClockQuality&) const = default;
};

struct PtpTimeProperties {
  std::optional<std::int16_t> current_utc_offset;
  std::optional<bool> current_utc_offset_valid;
  std::optional<bool> ptp_timescale;
  std::optional<bool> time_traceable;
  std::optional<bool> frequency_traceable;
  std::optional<bool> leap61;
  std::optional<bool> leap59;
  std::optional<std::uint8_t> time_source;

  bool operator==(const PtpTimeProperties&) const = default;
};

// A management value the sampler could not read.
struct PtpFieldIssue {
  std::string field;
  std::optional<std::string> port;
  std::string reason;

  bool operator==(const PtpFieldIssue&) const = default;
};

// One management reading of the daemon. The monitor reads the offset, the port states, the
// grandmaster, the local clock identity, the ingress time, the domain and gm_present; the rest
// is kept for the status view.
struct PtpManagementSample {
  std::optional<double> offset_ns;
  std::optional<double> mean_path_delay_ns;
  std::vector<PtpPort> ports;
  std::vector<PtpFieldIssue> field_issues;
  std::optional<std::string> grandmaster_identity;
  PtpClockQuality clock_quality;
  std::optional<std::string> local_clock_identity;
  std::optional<std::string> ingress_time_ns;  // decimal digits: ingress time of the last Sync
  PtpTimeProperties time_properties;
  std::optional<std::uint8_t> domain;
  std::optional<bool> gm_present;

  bool operator==(const PtpManagementSample&) const = default;
};

// What one poll gives: a sample, or the sampler's failure message.
using PtpReading = std::expected<PtpManagementSample, std::string>;

enum class PtpAlarmKind : std::uint8_t { Stale, Offset, LostSync };

// "ptp_stale", "ptp_offset", "ptp_lost_sync".
std::string_view ptp_alarm_kind_word(PtpAlarmKind kind);

inline constexpr std::string_view kPtpGrandmasterChangedKind = "ptp_grandmaster_changed";

struct PtpHealthMonitor {
  store::PtpStatus status = store::PtpStatus::Disabled;
  std::string reason = "PTP observation disabled";
  std::optional<PtpManagementSample> sample;  // the last sample whose domain matched
  std::optional<std::uint64_t> last_success_unix_ms;
  std::string endpoint;  // shown only
  std::uint64_t threshold_ns = 0;
  std::uint32_t required_good = 0;
  std::uint32_t consecutive_good = 0;  // at most required_good
  std::optional<std::uint64_t> last_success_at;
  std::optional<std::uint64_t> ingress_advanced_at;
  std::optional<std::string> previous_ingress;
  std::optional<std::string> previous_grandmaster;
  std::optional<std::string> reported_grandmaster;  // the last grandmaster accepted as stable
  std::uint32_t grandmaster_stable_count = 0;       // saturating
  std::optional<std::string> previous_local_identity;
  std::optional<PtpAlarmKind> candidate_alarm;
  std::optional<std::uint64_t> candidate_since;
  std::optional<PtpAlarmKind> active_alarm;
  bool ever_locked = false;
  std::uint64_t started_at = 0;
  config::PtpConfig settings;  // a copy taken when the monitor was built
};

// The monitor as built at start: "unavailable" awaiting its first sample when enabled, else
// "disabled" for the whole run; the shown endpoint is resolved from the settings.
PtpHealthMonitor new_ptp_monitor(const config::PtpConfig& settings, std::uint64_t now);
// The same with the endpoint already resolved.
PtpHealthMonitor new_ptp_monitor(const config::PtpConfig& settings, std::uint64_t now,
                                 std::string endpoint);

// Folds one reading into the monitor and returns the events it produced, in order: a
// grandmaster notice, an alarm raised or recovered. now is the uptime clock in nanoseconds,
// unix_ms the wall clock in milliseconds. A disabled monitor drops the reading and returns
// nothing. Never fails.
std::vector<Event> update_ptp_monitor(PtpHealthMonitor& monitor, PtpReading reading,
                                      std::uint64_t now, std::uint64_t unix_ms);

// True when previous reads as an unsigned 64-bit decimal (an optional leading "+", digits, no
// overflow) and current, read the same way (an unreadable current counts as 0), is smaller.
bool decimal_text_regressed(std::string_view previous, std::string_view current);

}  // namespace model
