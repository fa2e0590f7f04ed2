// Two per-source questions answered from the locked monitoring state: the audio-quality value a
// source shows, and whether its live PCM can be used now (browser listening, recording facts).
// A source resolves as unknown, unavailable, or with its configuration and, when the shared PCM
// is fresh (updated at most 100 ms ago) and matches the source and its local definition, the
// current PCM. The caller holds the monitoring state's lock; nothing here takes another.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/source.hpp"
#include "model/status.hpp"
#include "status/state.hpp"

namespace status {

inline constexpr std::string_view kUnknownSource = "unknown source";
// The shared PCM is current while its last update is at most this old.
inline constexpr std::uint64_t kSharedPcmFreshNs = 100'000'000;

// The current PCM of a resolved source.
struct CurrentPcm {
  std::string engine_run;                 // 32 lower-case hex digits, not all zeros
  std::uint64_t definition_revision = 0;  // of the local definition, not zero
  std::uint64_t pcm_epoch = 0;            // of the engine-run entry, not zero
  SharedPcmStatus pcm;
};

enum class PcmResolutionKind : std::uint8_t { UnknownSource, Unavailable, Resolved };

struct PcmResolution {
  PcmResolutionKind kind = PcmResolutionKind::Unavailable;
  const config::SourceConfig* source = nullptr;  // Resolved only; borrowed from the state
  std::optional<CurrentPcm> current;
};

// Exactly 32 characters "0"-"9" and "a"-"f", not all "0".
bool is_live_identifier(std::string_view text);

// Present, available and updated within the last 100 ms (not after now), with the source's sample
// format, rate and channel count.
bool shared_pcm_is_current(const SharedPcmStatus& pcm, const config::SourceConfig& source,
                           std::uint64_t now);
// The age in whole milliseconds (0 to 100) when the same test passes.
std::optional<std::uint64_t> shared_pcm_age_ms(const SharedPcmStatus& pcm,
                                               const config::SourceConfig& source,
                                               std::uint64_t now);

PcmResolution resolve_source_pcm_state(std::span<const config::SourceConfig> sources,
                                       const model::StatusModel& model,
                                       const std::map<std::string, nlohmann::json>& supervision,
                                       const std::map<std::string, EngineRunEntry>& engine_runs,
                                       std::string_view source_id, std::uint64_t now);
// The same over the state's own members.
PcmResolution resolve_source_pcm_state(const MonitorState& state, std::string_view source_id,
                                       std::uint64_t now);

// The source's audio-quality value: an object with at least "status".
nlohmann::json source_audio_quality(const MonitorState& state, std::string_view source_id,
                                    std::uint64_t now);

}  // namespace status
