// The recording and PCM facts of one recorded source: whether the recorder writes the same PCM
// that the monitor analyses right now. The PCM facts come from the source's current shared PCM;
// the recording facts from the recorder's own observation of its "pcm" output. The recorder is
// asked before the monitoring state's lock is taken, off the runtime thread and within a short
// bound (a miss reads as not observed), so a stalled recorder never holds up the state every
// status reader shares. Filling runs under that lock and waits for nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "status/state.hpp"

namespace status {

// The recorder's word for the state of one output; any other word reads as Unknown.
enum class RecorderOutputState : std::uint8_t {
  Unknown,
  ConfiguredNotWriting,
  RecentAppend,
  Committed,
  Stopped,
  Failed,
  Stale,
};
std::string_view output_state_word(RecorderOutputState state);
// Nothing for a word outside the seven.
std::optional<RecorderOutputState> parse_output_state(std::string_view word);

enum class ObservationAvailability : std::uint8_t { NotObserved, Observed, NotApplicable };

struct AppendFacts {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t exclusive_endpoint = 0;
  bool operator==(const AppendFacts&) const = default;
};

struct CommitFacts {
  std::string segment_id;
  std::string archive_owner_id;
  std::string manifest_sha256;
  std::uint64_t positive_frames = 0;
  std::uint64_t exclusive_endpoint = 0;
  bool file_synced = false;
  bool manifest_synced = false;
  bool namespace_synced = false;
  bool inventory_acknowledged = false;
  bool quota_finalization_settled = false;
  bool operator==(const CommitFacts&) const = default;
};

struct PcmFacts {
  bool current = false;
  std::optional<std::uint64_t> age_ms;
  std::optional<std::string> engine_run;
  std::optional<std::uint64_t> pcm_epoch;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channels;
  std::string analytics_status = "unknown";  // a PCM evaluation word
};

struct RecordingFacts {
  std::string output_id = "pcm";
  bool current_write_evidence = false;
  bool matches_current_pcm = false;
  std::optional<std::uint64_t> receipt_age_ms;
  std::optional<std::string> observation_instance_id;
  std::optional<std::string> writer_session_id;
  std::optional<std::uint64_t> writer_generation;
  std::optional<std::string> receiver_run_id;
  std::optional<std::uint64_t> pcm_epoch;
  std::optional<AppendFacts> append;
  std::optional<CommitFacts> commit;
  bool additional_outputs_omitted = false;
  RecorderOutputState state = RecorderOutputState::Unknown;
  ObservationAvailability availability = ObservationAvailability::NotObserved;
};

struct SourceFacts {
  std::string source_id;
  std::optional<std::string> engine_run;  // a run identifier, or none
  PcmFacts pcm;
  RecordingFacts recording;
};

// The start value of a source's recording facts.
RecordingFacts default_recording_facts();

// The recorder's output observation documents of one source, read before the lock: the "pcm"
// selection and the all-outputs selection. An absent document is a failed or missed read.
struct RecorderObservations {
  std::optional<nlohmann::json> pcm;
  std::optional<nlohmann::json> all;
};

// Asks the recorder for one selection ("pcm", or none for all outputs) of a source's output
// observations. Called on a blocking worker; it may block.
using RecorderObservationReader = std::function<std::optional<nlohmann::json>(
    std::string_view source_id, std::optional<std::string_view> output)>;

// A JSON string of decimal digits that fits 64 bits and is written exactly so ("0" included).
std::optional<std::uint64_t> parse_canonical_counter(const nlohmann::json& value);
// Exactly 32 characters "0"-"9", "a"-"f" (all zeros allowed).
bool is_run_identifier(std::string_view text);
std::optional<AppendFacts> read_append_facts(const nlohmann::json& value);
std::optional<CommitFacts> read_commit_facts(const nlohmann::json& value);
// Some element lacks a string "output_id" equal to "pcm".
bool has_non_pcm_output(const nlohmann::json& observations);

// The facts of a configured source at now (uptime clock), with the recorder's observations read
// beforehand; nothing when the model does not know the source or its channel count does not fit
// 16 bits while its PCM is current. The caller holds the monitoring state's lock.
std::optional<SourceFacts> fill_source_facts(const MonitorState& state,
                                             const config::SourceConfig& source,
                                             const RecorderObservations& observations,
                                             std::uint64_t now);

}  // namespace status
