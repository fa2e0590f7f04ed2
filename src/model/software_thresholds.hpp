// The status model's check of one group's silence and near-full-scale detector thresholds:
// finite levels within the detectors' range, clear above raise, and holds the detectors can
// time. Pure function.
#pragma once

#include <expected>
#include <string>

#include "config/thresholds.hpp"

namespace model {

// The first failing rule's sentence: levels, then the silence order, then the holds.
std::expected<void, std::string> validate_detector_thresholds(
    const config::DetectorThresholds& thresholds);

}  // namespace model
