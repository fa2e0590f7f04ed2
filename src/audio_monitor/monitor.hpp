// The audio monitor and the audio analysis service as the status documents and the listen routes
// see them: a source's audio-quality document and whether a source may be listened to. The
// analysis itself is not part of this build: the monitor answers every source with an
// "unknown" document that says so, and the analysis service does not run. Both guard their own
// state; callers may hold the monitoring state's lock (it always comes first).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/source.hpp"

namespace audio_monitor {

inline constexpr std::string_view kAnalysisUnavailable = "audio analysis is not available";

class AudioMonitor {
 public:
  virtual ~AudioMonitor() = default;
  // The source's audio-quality document: {"history", "observation", "reason", "status"}.
  virtual nlohmann::json source_audio_quality(std::string_view source_id,
                                              std::optional<std::string_view> engine_run,
                                              std::uint64_t now) const;

  // Taken while the listening view is read.
  std::mutex& listening_lock() const { return listening_mutex_; }

 private:
  mutable std::mutex listening_mutex_;
};

// The monitor's listening view of a source: now is not 0 and the id names an enabled configured
// source.
bool is_listenable_source(const AudioMonitor& monitor,
                          std::span<const config::SourceConfig> sources, std::string_view source_id,
                          std::uint64_t now);

// The analysis service; absent in this build.
class AudioAnalysisService {
 public:
  virtual ~AudioAnalysisService() = default;
  virtual nlohmann::json source_audio_quality(std::string_view source_id,
                                              std::uint64_t now) const = 0;
};

}  // namespace audio_monitor
