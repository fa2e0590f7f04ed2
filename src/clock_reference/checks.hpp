// The declared clock checks of a native source: whether its clock declarations are compatible
// with the local PTP daemon's view, leg by leg. The comparison itself is not built yet; until
// it is, the document answers "unknown" with no current source observation, which is what it
// answers while no RTP observation of the source is current. Pure function.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "config/source.hpp"
#include "packet_analysis/record.hpp"

namespace clock_reference {

// The local PTP daemon's view of the clock (profile, grandmaster, ports); assessed elsewhere
// and only handed on by the status documents.
struct PtpAssessment;

// The "declared_clock_checks" document. `live` tells whether the source's telemetry is live
// and trusted. Never fails.
nlohmann::json evaluate_declared_clocks(const config::SourceConfig& source,
                                        const config::ClockDeclarations& declarations,
                                        const packet_analysis::PacketAnalysis* record, bool live,
                                        const PtpAssessment* ptp, std::uint64_t now_ns);

}  // namespace clock_reference
