// The payload mode of a native source's telemetry: whether the engine decodes its PCM
// ("decode_active") or only checks its packets ("analysis_only"), and the check that the mode
// and payload an engine reports agree with what the source declares. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/source.hpp"
#include "rtc/engine_query.hpp"

namespace rtc {

enum class PayloadMode : std::uint8_t { AnalysisOnly, DecodeActive };

inline constexpr std::array<std::string_view, 2> kPayloadModeWords{"analysis_only",
                                                                   "decode_active"};

// "analysis_only" for a source with an analysis declaration, "decode_active" otherwise.
PayloadMode declared_payload_mode(const config::SourceConfig& source);

// Accepted when the reported mode is the one the source declares and a learned payload type,
// when there is one, is the source's. Fails with "telemetry payload mode differs from the source
// declaration" or "learned payload type differs from the source declaration".
std::expected<void, std::string> classify_payload_mode(PayloadMode mode,
                                                       const std::optional<LearnedPayload>& learned,
                                                       const config::SourceConfig& source,
                                                       std::uint64_t telemetry_ns);

}  // namespace rtc
