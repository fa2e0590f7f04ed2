// The analysis worker view. The queue and stack bounds are the analysis service's fixed ones.
#include "audio_monitor/workers.hpp"

#include <nlohmann/json.hpp>

#include "audio_monitor/service.hpp"

namespace audio_monitor {

namespace {

constexpr std::uint64_t kAnalysisQueueCells = 256;
constexpr std::uint64_t kAnalysisQueueBytes = 4'194'304;
constexpr std::uint64_t kAnalysisStackBytesPerOwner = 2'097'152;

}  // namespace

nlohmann::json analysis_workers_view(const AnalysisSettings& running,
                                     std::uint8_t desired_workers) {
  if (running.service) return write_worker_status(*running.service, desired_workers);
  nlohmann::json view = nlohmann::json::object();
  view["desired_workers"] = desired_workers;
  view["startup_requested_workers"] = running.workers;
  // No service was created: it never leaves its start.
  view["state"] = "starting";
  view["lifecycle"] = nullptr;
  view["effective"] = nullptr;
  view["queue_cells"] = kAnalysisQueueCells;
  view["queue_bytes"] = kAnalysisQueueBytes;
  view["stack_bytes_per_owner"] = kAnalysisStackBytesPerOwner;
  view["terminal_outcome"] = nullptr;
  return view;
}

}  // namespace audio_monitor
