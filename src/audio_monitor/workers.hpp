// The analysis worker setting as the node-roles document shows it: the saved count for the next
// start beside the count this run started with, and the running service's own status once the
// serve path has created it. A run without a service shows one that never got past its start.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace audio_monitor {

struct Handle;

inline constexpr std::uint8_t kMinAnalysisWorkers = 1;
inline constexpr std::uint8_t kMaxAnalysisWorkers = 4;

// The analysis settings in force for this run.
struct AnalysisSettings {
  std::uint8_t workers = 1;
  // The service's lifecycle handle, when the serve path created one.
  std::shared_ptr<const Handle> service;
};

// The roles view's "analysis" member (a value tree: members leave in ascending key order).
nlohmann::json analysis_workers_view(const AnalysisSettings& running, std::uint8_t desired_workers);

}  // namespace audio_monitor
