// The analysis kernel of a native source: the source's whole-source and programme analyses, the
// counters that say which stretch of audio a result belongs to (analysis epoch, loss
// generation), and the step that turns one received packet into slices that never cross a
// 100 ms window, gap markers and one quality observation per completed window. A kernel belongs
// to the one thread that holds its source (a socket owner or a PCM checker) and takes no lock;
// the observation history is shared with readers as an immutable share and copied before a
// write while a share is outstanding. The step allocates only at a window's completion (the
// observation and its history point) and when an analysis starts again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_monitor/documents.hpp"
#include "audio_monitor/quality.hpp"
#include "config/source.hpp"
#include "config/thresholds.hpp"
#include "model/detector.hpp"
#include "rtc/stage_timings.hpp"

namespace audio_monitor {

inline constexpr std::size_t kHistoryPoints = 120;
inline constexpr std::size_t kKernelOutputsPerPacket = 64;

// The points of one analysis epoch, oldest first, at most 120.
struct ObservationHistory {
  std::vector<nlohmann::json> points;
  ObservationHistory() { points.reserve(kHistoryPoints); }
};

struct ProgrammeAnalysis {
  SourceAnalysis analysis;
  common::ProgrammeDefinition definition;
  std::vector<std::uint64_t> selection;  // configured channels minus one, in order
  std::uint64_t analysis_epoch = 0;
};

struct AnalysisRecord {
  SourceAnalysis source;
  std::vector<ProgrammeAnalysis> programmes;
  std::shared_ptr<ObservationHistory> history;
  std::uint64_t analysis_epoch = 0;
  std::uint64_t last_history_push = 0;
};

// One 100 ms result of a source. Counters are canonical decimal texts.
struct QualityObservation {
  LoudnessMeasurement measurement;
  std::string engine_run;
  std::string pcm_epoch;
  std::string analysis_epoch;
  std::string sequence;
  std::string observed_ns;
  std::string settings_revision;
  std::string loss_generation;
  std::string configuration_invalidation_generation;
  std::vector<ProgrammeObservation> programmes;
  nlohmann::json repeated;
  std::uint64_t channels = 0;
  std::uint8_t format = 0;  // 1: 24-bit
};

struct AnalysisKernel {
  config::SourceConfig source;
  config::AudioQualityConfig settings;   // as configured
  config::AudioQualityConfig effective;  // as it applies to this source
  std::unique_ptr<AnalysisRecord> record;
  bool suspended = false;
  std::uint64_t settings_revision = 0;
  std::uint64_t analysis_epoch = 1;
  std::uint64_t loss_generation = 0;
  bool gap_reported = false;
};

// What the capture path knows of one packet.
struct PacketFacts {
  std::uint64_t interval_sequence = 0;  // all ones: invalid
  std::uint64_t start_frame = 0;
  std::uint64_t run_identity = 0;
  std::uint64_t order_stamp = 0;  // uptime ns
  std::uint32_t frames = 0;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t wire_format = 0;  // 1 L16, 2 L24, 3 AM824
  std::uint32_t frame_stride = 0;
  std::uint32_t container_width = 0;
  std::uint32_t pcm_state_code = 0;  // 1, or 5 on a run's first packet
  std::uint32_t sample_offset = 0;
  std::uint32_t sample_width_code = 0;  // 2: 2-byte samples, else 3-byte
  std::uint64_t valid_frame_mask = 0;   // AM824: bit f set = frame f carries audio
};

struct GapMarker {
  std::uint64_t position = 0;
  std::uint64_t loss_generation = 0;
};

struct ObservationOutput {
  std::shared_ptr<const QualityObservation> observation;
  std::shared_ptr<const ObservationHistory> history;
  std::uint64_t end_position = 0;
};

using KernelOutput = std::variant<GapMarker, ObservationOutput>;

// Where a step's outputs go. Answers 0 taken, 1 refused because the receiver is full, 2 refused
// as malformed.
class KernelOutputSink {
 public:
  virtual ~KernelOutputSink() = default;
  virtual int push(KernelOutput output) = 0;
};

// ---------------------------------------------------------------------------------------
// The record and its counters

// "enabled" only when the settings are enabled and select the source; the list emptied.
config::AudioQualityConfig derive_source_settings(const config::AudioQualityConfig& settings,
                                                  std::string_view source_id);

AnalysisRecord new_analysis_record(std::uint64_t analysis_epoch,
                                   std::span<const common::ProgrammeDefinition> programmes);

AnalysisKernel build_kernel(config::SourceConfig source, config::AudioQualityConfig settings,
                            std::uint64_t settings_revision);

// Both counters advanced and the gap flag set; a new record unless suspended. False (nothing
// changed) when either counter is exhausted.
bool invalidate_epoch(AnalysisKernel& kernel);

// The history, private to the writer: copied first while a reader still holds a share.
ObservationHistory& history_ring_mut(AnalysisRecord& record);

QualityObservation build_quality_observation(AnalysisRecord& record, const PcmSlice& slice,
                                             std::uint64_t settings_revision,
                                             std::uint64_t configuration_invalidation_generation,
                                             std::uint64_t loss_generation, bool repeated_switch);

ObservationLevels snapshot_levels(const SourceAnalysis& analysis);

// One 10 ms chunk of interleaved little-endian PCM as the analysis owners hold it.
struct ValidatedChunk {
  std::string_view source_key;  // the slice's engine run key
  std::span<const std::uint8_t> sample_bytes;
  std::uint64_t run_identity = 0;  // the slice's PCM epoch
  std::uint64_t interval_sequence = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t observed_ns = 0;
  std::uint64_t frames = 0;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t pcm_state_code = 0;
  std::uint8_t width_flag = 0;  // bit 0: 3-byte samples
};

// The slice of a chunk that is exactly 10 ms of 1 to 64 channels at 44.1, 48 or 96 kHz with a
// byte length that matches its geometry; nothing otherwise.
std::optional<PcmSlice> validated_chunk_slice(const ValidatedChunk& chunk);

// The same for a chunk its caller has already validated: any fault ends the process.
PcmSlice check_validated_chunk(const ValidatedChunk& chunk);

QualityObservation observe_validated_chunk(AnalysisRecord& record, const ValidatedChunk& chunk,
                                           std::uint64_t settings_revision,
                                           std::uint64_t configuration_invalidation_generation,
                                           std::uint64_t loss_generation, bool repeated_switch);

// The shared episode counter of a capture run.
struct EpisodeCounter {
  std::atomic<bool> closed{false};
  model::RunIdentity identity{};
  std::atomic<std::uint64_t> next{0};
};

inline constexpr std::uint64_t kEpisodeBlock = 1'000'000;

// A block of one million episodes, or none when the counter is closed or exhausted.
std::shared_ptr<model::OccurrenceCounter> reserve_alarm_episodes(EpisodeCounter& counter);

inline constexpr std::string_view kEpisodesExhausted = "alarm episode reservation exhausted";

// ---------------------------------------------------------------------------------------
// The packet step

bool continues_analysis(const SourceAnalysis& analysis, const PcmSlice& slice,
                        std::uint8_t declared_layout, LoudnessStandard standard,
                        std::optional<std::span<const std::uint64_t>> selection);

// Owner path: 0 done or skipped, 1 failed (outputs already pushed stay with the sink).
int analyze_owner_packet(AnalysisKernel* kernel, std::span<const std::uint8_t> payload,
                         const PacketFacts& facts, std::string_view engine_run_key,
                         rtc::OwnerStageTimings* timings, KernelOutputSink& sink);

// A kernel held by a PCM checker, with its hand-over block.
struct KernelOutputBlock {
  std::string engine_run_key;
  std::array<std::shared_ptr<const KernelOutput>, kKernelOutputsPerPacket> slots;
  std::shared_ptr<const QualityObservation> pending_observation;
  std::shared_ptr<const ObservationHistory> pending_history;
  std::uint64_t produced = 0;
  std::uint64_t taken = 0;
};

struct CheckerKernel {
  AnalysisKernel kernel;
  KernelOutputBlock outputs;
};

// Refuses while outputs are untaken, then releases the pending pair and invalidates.
bool invalidate_checker_epoch(CheckerKernel& kernel);

struct CheckerStepResult {
  bool done = false;
  std::uint64_t produced = 0;
  // On failure: (1, 1) outputs not taken, (1, 0) no sample extent; after the gate 2, 3 when the
  // receiver was full, 4 when it refused an output as malformed.
  std::array<std::uint8_t, 2> code{};
};

// Checker path. `payload` is the resolved sample extent, or none when it was refused.
CheckerStepResult analyze_checker_packet(CheckerKernel& kernel,
                                         std::optional<std::span<const std::uint8_t>> payload,
                                         const PacketFacts& facts);

}  // namespace audio_monitor
