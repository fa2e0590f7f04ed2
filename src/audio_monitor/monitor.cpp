// The audio monitor's answers while the analysis is not built: honest "unknown" documents.
#include "audio_monitor/monitor.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace audio_monitor {

nlohmann::json AudioMonitor::source_audio_quality(std::string_view, std::optional<std::string_view>,
                                                  std::uint64_t) const {
  nlohmann::json document = nlohmann::json::object();
  document["history"] = nlohmann::json::array();
  document["observation"] = nullptr;
  document["reason"] = kAnalysisUnavailable;
  document["status"] = "unknown";
  return document;
}

bool is_listenable_source(const AudioMonitor& monitor,
                          std::span<const config::SourceConfig> sources, std::string_view source_id,
                          std::uint64_t now) {
  std::lock_guard lock(monitor.listening_lock());
  if (now == 0) return false;
  return std::ranges::any_of(sources, [&](const config::SourceConfig& source) {
    return source.source_id == source_id && source.enabled;
  });
}

}  // namespace audio_monitor
