// The analysis worker setting as the node-roles document shows it: the saved count for the next
// start beside the count this run started with. The analysis service is not part of this build,
// so the view always shows a service that never got past its start: no effective owners, no
// lifecycle receipt and no terminal outcome.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace audio_monitor {

inline constexpr std::uint8_t kMinAnalysisWorkers = 1;
inline constexpr std::uint8_t kMaxAnalysisWorkers = 4;

// The analysis settings in force for this run.
struct AnalysisSettings {
  std::uint8_t workers = 1;
};

// The roles view's "analysis" member (a value tree: members leave in ascending key order).
nlohmann::json analysis_workers_view(const AnalysisSettings& running, std::uint8_t desired_workers);

}  // namespace audio_monitor
