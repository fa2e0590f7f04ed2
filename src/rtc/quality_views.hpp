// The read side of quality observations: whether a cached observation is still current, the
// timing-counter verdict of a measured view, the store of the records the capture runtime
// publishes per source, the quality history request a route makes before it builds a view and
// the quality view of one programme. The store sits behind one poisoning lock held for a single
// lookup, insertion or document build; the change signal is bumped after the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_monitor/states.hpp"
#include "common/clock.hpp"
#include "common/poison_mutex.hpp"
#include "config/source.hpp"
#include "http/status_signal.hpp"
#include "rtc/quality_read.hpp"

namespace rtc::quality_views {

inline constexpr std::string_view kQualityReadPoisoned = "quality read state poisoned";
inline constexpr std::string_view kHistoryTransition = "quality history configuration transition";
inline constexpr std::string_view kUnknownSource = "unknown source";
inline constexpr std::string_view kSourceNotRegistered = "quality source not registered";
inline constexpr std::string_view kSourceRetired = "quality source retired";
inline constexpr std::string_view kHistoryExhausted = "history request exhausted";
inline constexpr std::string_view kUnknownProgramme = "unknown programme";

inline constexpr std::uint64_t kObservationCurrencyNs = 500'000'000;

// The engine values an observation belongs to.
struct EngineEpochs {
  std::string engine_run;
  std::uint64_t analysis_epoch = 0;
  std::uint64_t settings_revision = 0;
  std::uint64_t loss_generation = 0;
  bool operator==(const EngineEpochs&) const = default;
};

// The audio analysis' cached state of one source with its cached observation value.
struct CachedAnalysis {
  std::string source_id;
  std::optional<nlohmann::json> observation;
  bool enabled = false;
  bool selected = false;
  bool ready = false;  // the analysis' third readiness flag
  bool invalidated = false;
  bool service_failed = false;
  EngineEpochs engine;                 // as cached with the observation
  std::optional<EngineEpochs> copied;  // the cached state's own copy; must be set and agree
  std::optional<std::uint64_t> pcm_epoch;
  std::uint64_t settings_revision = 0;
  std::uint64_t loss_generation = 0;
};

struct CurrencyRequest {
  std::string_view source_id;
  EngineEpochs engine;
  std::optional<std::uint64_t> pcm_epoch;
  std::uint64_t now_ns = 0;  // monotonic
};

// True when the cached observation may be served as current.
bool same_observation_epoch(const CachedAnalysis& cached, const CurrencyRequest& request);

// The stored tri-state verdict, or when undecided whether the measurement carries both timing
// counters as unsigned integers.
bool has_timing_counters(std::optional<bool> verdict, const nlohmann::json& measurement);

struct HistorySnapshot {
  std::string engine_run;
  std::optional<std::uint64_t> pcm_epoch;
  std::uint64_t analysis_epoch = 0;
  std::uint64_t settings_revision = 0;
  std::uint64_t observed_ns = 0;
  std::uint64_t captured_ns = 0;
};

struct HistoryRequest {
  std::string source_id;
  HistorySnapshot snapshot;
  std::uint64_t number = 0;
};

// Whether analysis runs and which sources it selects (an empty list selects every source).
struct AnalysisSelection {
  bool enabled = false;
  std::vector<std::string> source_ids;
};

// The registration of a source that its published records are judged against.
struct SourceRegistration {
  std::string run;
  std::uint64_t registration_sequence = 0;
  std::uint64_t source_revision = 0;
  std::uint64_t settings_revision = 0;
  bool operator==(const SourceRegistration&) const = default;
};

// The applied sources with their analysis flags; PCM of a source is shared only while tracking
// is on and the source is applied with its flag set.
struct PcmAvailability {
  bool tracking = false;
  std::vector<std::pair<std::string, bool>> applied;
};

bool source_sharing_allowed(const PcmAvailability& availability, std::string_view source_id);

struct HistoryEntry {
  HistorySnapshot latest;
  std::optional<HistoryRequest> pending;
  // The source's live state: set by its owner when it retires the source.
  std::shared_ptr<std::atomic<bool>> retired = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::uint64_t> pcm_epoch;
  std::optional<quality_read::QualityReadRecord> current;   // the latest publication, no history
  std::optional<quality_read::QualityReadRecord> snapshot;  // the last on-demand history read
  AnalysisSelection settings;
  SourceRegistration registration;
  bool availability_off = false;
  audio_monitor::HistoryTransportState transport = audio_monitor::HistoryTransportState::NotRequested;
};

struct QualityReadStore {
  bool failed = false;  // the capture runtime's analysis side failed
  std::vector<config::SourceConfig> sources;  // the configured sources
  AnalysisSelection defaults;                 // in force for a source without an entry
  bool in_transition = false;
  std::map<std::string, HistoryEntry, std::less<>> history;
  std::uint64_t request_counter = 0;
  PcmAvailability availability;
};

using QualityRead = common::PoisonMutex<QualityReadStore>;

// The number of the history request that will carry the source's history: the pending one when
// there is one, else a new one (the change signal is then bumped). Refusals leave the state as
// it was.
std::expected<std::uint64_t, std::string_view> request_quality_history(QualityRead& state,
                                                                       std::string_view source_id,
                                                                       http::StatusSignal* signal);

// The quality document of one programme of a configured source at now_ns (uptime-raw): the
// source's document with the history transport and whole history points, narrowed to the
// programme. Refusals: kQualityReadPoisoned, kUnknownSource, kUnknownProgramme, or the text of
// the programme's channel mapping check.
std::expected<nlohmann::json, std::string> programme_quality_view(
    QualityRead& state, std::string_view source_id, std::string_view programme_id,
    std::uint64_t now_ns, common::ClockSource& clock = common::system_clock_source());

}  // namespace rtc::quality_views
