// The PTP status view: what the health monitor of the local PTP daemon says at one instant, with
// the ages computed, a stale state downgraded and the selected-profile diagnostics built. It is
// the member "ptp" of the status snapshot and of the documents that embed it; the declared clock
// checks read it. A plain copy: it is built under the status model's lock and used after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/ptp.hpp"
#include "model/ptp_monitor.hpp"
#include "store/tags.hpp"

namespace clock_reference {

// One comparison of a daemon-reported attribute with the expected profile's rule.
struct ProfileRule {
  std::string id;
  std::optional<std::string> port;  // the port identity; none for a clock-wide rule
  std::string category;
  std::string status;    // "consistent", "mismatch", "unknown", "unsupported", "not_applicable",
                         // "inconsistent"
  std::string evidence;  // "current", "stale", "unavailable", "missing", "malformed",
                         // "not_observed"
  std::optional<std::int64_t> observed;
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::optional<std::int64_t> default_value;
  std::string units;  // may be empty
  std::string reason;
  std::string source;  // a fixed HTTPS documentation link
  std::string clause;

  bool operator==(const ProfileRule&) const = default;
};

struct ProfileDiagnostics {
  config::PtpProfile expected_profile = config::PtpProfile::Unspecified;
  std::string selection_basis;     // "operator configuration"
  std::string observation_origin;  // "linuxptp_management"
  std::string observed_profile;    // "not_identified"
  std::string status;              // "partial", "mismatch", "inconsistent", "not_assessed"
  std::string evidence;            // "current", "stale", "unavailable"
  std::uint8_t configured_domain = 0;
  std::uint8_t configured_transport_specific = 0;
  std::vector<ProfileRule> rules;  // in the order they were built
  std::string scope;

  bool operator==(const ProfileDiagnostics&) const = default;
};

struct PtpAssessment {
  store::PtpStatus status = store::PtpStatus::Unknown;
  std::string reason;
  std::optional<std::uint64_t> age_ms;
  std::optional<std::uint64_t> measurement_age_ms;
  std::optional<std::uint64_t> last_success_unix_ms;
  std::optional<std::uint8_t> domain;
  std::optional<std::string> grandmaster_identity;  // as the daemon writes it, dot-separated
  std::optional<bool> gm_present;
  std::optional<std::string> local_clock_identity;
  std::optional<std::string> ingress_time_ns;  // decimal text of up to 39 digits
  std::vector<model::PtpPort> ports;           // at most 256
  std::optional<double> offset_ns;
  std::optional<double> mean_path_delay_ns;
  model::PtpClockQuality clock_quality;
  model::PtpTimeProperties time_properties;
  std::vector<model::PtpFieldIssue> field_issues;  // at most 1024
  std::optional<model::PtpAlarmKind> active_alarm;
  std::uint64_t threshold_ns = 0;
  std::uint32_t consecutive_good = 0;
  std::uint32_t required_good = 0;
  std::string endpoint;
  ProfileDiagnostics profile_diagnostics;

  bool operator==(const PtpAssessment&) const = default;
};

}  // namespace clock_reference
