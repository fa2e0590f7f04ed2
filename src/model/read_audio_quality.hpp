// The status model's check of the live audio-quality settings: the analysis selection, the
// threshold ranges, the loudness hysteresis and holds, and that every selected source is
// configured. Pure functions.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "config/http_source.hpp"
#include "config/source.hpp"
#include "config/thresholds.hpp"

namespace model {

// The settings alone: the selection's identifiers, the threshold ranges, then the hysteresis
// and holds. The first failing rule's sentence.
std::expected<void, std::string> validate_analysis_settings(
    const config::AudioQualityConfig& settings);

// validate_analysis_settings, then every selected identifier must name a native or an HTTP
// audio source.
std::expected<void, std::string> validate_live_analysis_selection(
    const config::AudioQualityConfig& settings, std::span<const config::SourceConfig> sources,
    std::span<const config::HttpAudioSourceConfig> http_sources);

}  // namespace model
