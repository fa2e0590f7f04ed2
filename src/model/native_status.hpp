// The native source status document: a native source's configuration as applied, how its
// stream is decoded, the age of its latest observations, whether packets and PCM are valid,
// its meters, alarms, packet analysis, clock and packet checks, redundancy and programme
// quality, as the source snapshot carries it. Also the alarm row that software sources use
// too, and the JSON form of an analysis declaration. Built from a source view under the
// model's lock; changes nothing. Objects are value trees: members come out in ascending byte
// order of their names, and a float that is not finite is written as null.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "clock_reference/checks.hpp"
#include "config/source.hpp"
#include "model/view.hpp"
#include "model/walk.hpp"

namespace model {

nlohmann::json write_native_source_status(const SourceView& view, std::uint64_t now,
                                          const clock_reference::PtpAssessment* ptp);

// null for an absent declaration; else its nine members.
nlohmann::json write_analysis_config(const std::optional<config::AnalysisConfig>& analysis);

// One alarm row: "acknowledged", "active", "channel", "hold_evidence_ms", "id", "kind",
// "mute_remaining_ms", "muted", "muted_until_utc", "observation_valid", "programme", "state".
nlohmann::json write_alarm_row(const DetectorRow& row, std::uint64_t now, bool observation_valid);

}  // namespace model
