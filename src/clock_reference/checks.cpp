// The declared clock checks, answered "unknown" until the comparison with the local PTP view
// is built. The fixed members say what the checks never claim.
#include "clock_reference/checks.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

namespace clock_reference {
namespace {

constexpr std::string_view kClockChecksBasis = "declared_reference_local_compatibility";
constexpr std::string_view kClockObservationScope = "logical_source_merged_not_per_leg_delivery";
constexpr std::string_view kClockChecksScope =
    "Declaration/local-daemon compatibility only, not measured sender clock, absolute timing or "
    "conformance";

}  // namespace

nlohmann::json evaluate_declared_clocks(const config::SourceConfig& source,
                                        const config::ClockDeclarations&,
                                        const packet_analysis::PacketAnalysis*, bool,
                                        const PtpAssessment*, std::uint64_t) {
  // The nominal RTP rate: the analysis clock rate of an analysis-only source, else its rate.
  nlohmann::json rate = nullptr;
  if (source.analysis) {
    if (source.analysis->clock_rate) rate = *source.analysis->clock_rate;
  } else {
    rate = source.sample_rate;
  }
  return {{"status", "unknown"},
          {"basis", kClockChecksBasis},
          {"nominal_rtp_rate_hz", std::move(rate)},
          {"legs", nlohmann::json::array()},
          {"rtp_observation_scope", kClockObservationScope},
          {"source_observation_current", false},
          {"local_observation_age_ms", nullptr},
          {"local_measurement_age_ms", nullptr},
          {"sender_lock", "unknown"},
          {"scope", kClockChecksScope}};
}

}  // namespace clock_reference
