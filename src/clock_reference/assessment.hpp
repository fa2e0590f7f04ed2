// The PTP status view built from the local PTP daemon's health monitor at one instant: ages of the
// last management sample and of the last sync ingress advance, the stale downgrades, and the
// selected-profile diagnostics that compare the daemon's dataset attributes with the expected
// profile's rules. Also its JSON form: the health members, then the management measurement, one
// fixed member order. Pure; the caller holds the status model's lock while it assesses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "clock_reference/ptp_assessment.hpp"
#include "common/json.hpp"
#include "model/ptp_monitor.hpp"

namespace clock_reference {

inline constexpr std::string_view kProfileScope =
    "Partial local management-dataset comparison only. No wire-profile detection, network-wide "
    "conformance, hardware timestamp qualification, sender synchronization, system CLOCK_TAI "
    "discipline or absolute RTP/PTP/UTC alignment is established.";

// The view of the monitor at now (uptime nanoseconds). Never fails.
PtpAssessment assess_ptp_profile(const model::PtpHealthMonitor& monitor, std::uint64_t now);

// Appends a numeric rule; its evidence and status follow from the diagnostics' evidence, the
// field issues of the view and the bounds (inclusive).
void push_range_rule(ProfileDiagnostics& diagnostics, const PtpAssessment& view,
                     std::string_view id, const std::optional<std::string>& port,
                     std::optional<std::int64_t> observed, std::int64_t minimum,
                     std::int64_t maximum, std::optional<std::int64_t> default_value,
                     std::string_view units, std::string_view category, std::string_view reason,
                     std::string_view source, std::string_view clause);

// Appends a non-numeric rule of category "coverage" with empty units.
void push_coverage_rule(ProfileDiagnostics& diagnostics, const std::optional<std::string>& port,
                        std::string_view id, std::string_view status,
                        std::optional<std::int64_t> observed, std::string_view reason,
                        std::string_view source, std::string_view clause);

// The "ptp" object: "active_alarm" to "profile_diagnostics", then write_ptp_measurement.
void write_ptp_assessment(common::JsonWriter& writer, const PtpAssessment& view);
// Adds "domain" to "field_issues" to the object being written.
void write_ptp_measurement(common::JsonWriter& writer, const PtpAssessment& view);
void write_clock_quality(common::JsonWriter& writer, const model::PtpClockQuality& quality);
void write_time_properties(common::JsonWriter& writer, const model::PtpTimeProperties& properties);
void write_field_issues(common::JsonWriter& writer,
                        const std::vector<model::PtpFieldIssue>& issues);
void write_profile_diagnostics(common::JsonWriter& writer, const ProfileDiagnostics& diagnostics);

// The same object as a value tree, for the documents built as values.
nlohmann::json ptp_assessment_value(const PtpAssessment& view);

}  // namespace clock_reference
