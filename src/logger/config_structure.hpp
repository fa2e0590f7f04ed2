// The structure check of a configured source set: format version, capacities, the source
// declarations one by one, identifiers and receive bindings that must not collide, and the
// detector threshold groups against the sources they name. Shared by the configuration file
// check and the editable configuration validation. Pure function; keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "config/http_source.hpp"
#include "config/source.hpp"
#include "config/thresholds.hpp"

namespace logger {

// The first failing rule's sentence; the sentences of the per-declaration checks are passed on
// unchanged.
std::expected<void, std::string> validate_config_structure(
    std::uint32_t version, std::span<const config::SourceConfig> sources,
    std::span<const config::HttpAudioSourceConfig> http_sources,
    std::span<const config::ThresholdGroup> thresholds);

}  // namespace logger
