// Recording and PCM facts of a source. Every value read from the recorder's documents is checked
// on its way in: counters must be canonical, run identifiers exact, and a record missing one of
// its members is no record at all.
#include "status/source_facts.hpp"

#include <algorithm>
#include <array>

#include "fleet/diagnostics.hpp"
#include "status/pcm.hpp"

namespace status {

namespace {

constexpr std::array<std::string_view, 7> kOutputStateWords = {
    "unknown", "configured_not_writing", "recent_append", "committed", "stopped", "failed",
    "stale"};

constexpr std::array<std::string_view, 7> kPcmEvaluationWords = {"current",
                                                                 "disabled",
                                                                 "not_selected",
                                                                 "awaiting_valid_pcm",
                                                                 "stale_or_invalidated",
                                                                 "missed_or_invalidated_analysis",
                                                                 "pcm_unavailable"};

constexpr std::string_view kPcmOutput = "pcm";

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> counter_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v == nullptr ? std::nullopt : parse_canonical_counter(*v);
}

std::optional<bool> bool_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool is_true(const nlohmann::json& object, std::string_view key) {
  return bool_member(object, key).value_or(false);
}

std::string evaluation_word(const nlohmann::json& quality) {
  std::optional<std::string> word = string_member(quality, "status");
  if (!word) return "unknown";
  if (std::ranges::find(kPcmEvaluationWords, *word) == kPcmEvaluationWords.end()) return "unknown";
  return *word;
}

PcmFacts pcm_facts(const MonitorState& state, const config::SourceConfig& source, std::uint64_t now,
                   bool& channels_overflow) {
  PcmFacts facts;
  const PcmResolution resolution = resolve_source_pcm_state(state, source.source_id, now);
  if (resolution.kind != PcmResolutionKind::Resolved || !resolution.current) return facts;
  auto entry = state.engine_runs.find(source.source_id);
  if (entry == state.engine_runs.end()) return facts;
  const std::optional<std::uint64_t> age = shared_pcm_age_ms(entry->second.pcm, source, now);
  if (!age) return facts;
  if (source.channels > 0xFFFF) {
    channels_overflow = true;
    return facts;
  }
  facts.age_ms = *age;
  facts.pcm_epoch = resolution.current->pcm_epoch;
  facts.engine_run = resolution.current->engine_run;
  facts.sample_rate = source.sample_rate;
  facts.channels = static_cast<std::uint16_t>(source.channels);
  facts.analytics_status = evaluation_word(source_audio_quality(state, source.source_id, now));
  facts.current = true;
  return facts;
}

void fill_recording_facts(RecordingFacts& facts, const PcmFacts& pcm,
                          const RecorderObservations& observations) {
  if (!observations.pcm) return;
  const nlohmann::json& document = *observations.pcm;
  if (!is_true(document, "observer_available")) return;
  if (observations.all) {
    const nlohmann::json& all = *observations.all;
    const nlohmann::json* listed = member(all, "observations");
    facts.additional_outputs_omitted =
        is_true(all, "truncated") || (listed != nullptr && has_non_pcm_output(*listed));
  }
  const nlohmann::json* elements = member(document, "observations");
  if (elements != nullptr && elements->is_array()) {
    for (const nlohmann::json& element : *elements) {
      if (string_member(element, "output_id") != kPcmOutput) continue;
      facts.availability = ObservationAvailability::Observed;
      const std::optional<std::string> state_word = string_member(element, "state");
      const std::optional<RecorderOutputState> state =
          state_word ? parse_output_state(*state_word) : std::nullopt;
      facts.state = state.value_or(RecorderOutputState::Unknown);
      if (const nlohmann::json* age = member(element, "receipt_age_ms");
          age != nullptr && age->is_number_integer() &&
          (age->is_number_unsigned() || age->get<std::int64_t>() >= 0))
        facts.receipt_age_ms = age->get<std::uint64_t>();
      facts.observation_instance_id = string_member(document, "observation_instance_id");
      facts.writer_session_id = string_member(element, "writer_session_id");
      facts.writer_generation = counter_member(element, "writer_generation");
      if (auto run = string_member(element, "receiver_run_id"); run && is_run_identifier(*run))
        facts.receiver_run_id = std::move(run);
      const std::optional<std::uint64_t> epoch = counter_member(element, "pcm_epoch");
      facts.pcm_epoch = epoch;
      if (const nlohmann::json* append = member(element, "recent_append"))
        facts.append = read_append_facts(*append);
      if (const nlohmann::json* commit = member(element, "last_committed_segment"))
        facts.commit = read_commit_facts(*commit);
      facts.matches_current_pcm = pcm.current && facts.receiver_run_id &&
                                  pcm.engine_run == facts.receiver_run_id &&
                                  (epoch ? pcm.pcm_epoch == epoch : !pcm.pcm_epoch);
      facts.current_write_evidence = is_true(element, "current_write_evidence") &&
                                     state == RecorderOutputState::RecentAppend &&
                                     facts.matches_current_pcm;
      return;
    }
  }
  if (string_member(document, "state") == "configured_not_writing") {
    facts.availability = ObservationAvailability::Observed;
    facts.state = RecorderOutputState::ConfiguredNotWriting;
  }
}

}  // namespace

std::string_view output_state_word(RecorderOutputState state) {
  return kOutputStateWords[static_cast<std::size_t>(state)];
}

std::optional<RecorderOutputState> parse_output_state(std::string_view word) {
  auto it = std::ranges::find(kOutputStateWords, word);
  if (it == kOutputStateWords.end()) return std::nullopt;
  return static_cast<RecorderOutputState>(it - kOutputStateWords.begin());
}

RecordingFacts default_recording_facts() {
  return RecordingFacts{};
}

std::optional<std::uint64_t> parse_canonical_counter(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (out > (~std::uint64_t{0} - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

bool is_run_identifier(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<AppendFacts> read_append_facts(const nlohmann::json& value) {
  auto frames = counter_member(value, "frames");
  auto bytes = counter_member(value, "bytes");
  auto endpoint = counter_member(value, "exclusive_endpoint");
  if (!frames || !bytes || !endpoint) return std::nullopt;
  return AppendFacts{*frames, *bytes, *endpoint};
}

std::optional<CommitFacts> read_commit_facts(const nlohmann::json& value) {
  CommitFacts c;
  auto segment = string_member(value, "segment_id");
  auto owner = string_member(value, "archive_owner_id");
  auto manifest = string_member(value, "manifest_sha256");
  auto frames = counter_member(value, "positive_frames");
  auto endpoint = counter_member(value, "exclusive_endpoint");
  auto file = bool_member(value, "file_synced");
  auto manifest_synced = bool_member(value, "manifest_synced");
  auto ns = bool_member(value, "namespace_synced");
  auto inventory = bool_member(value, "inventory_acknowledged");
  auto quota = bool_member(value, "quota_finalization_settled");
  if (!segment || !owner || !manifest || !frames || !endpoint || !file || !manifest_synced || !ns ||
      !inventory || !quota)
    return std::nullopt;
  c.segment_id = std::move(*segment);
  c.archive_owner_id = std::move(*owner);
  c.manifest_sha256 = std::move(*manifest);
  c.positive_frames = *frames;
  c.exclusive_endpoint = *endpoint;
  c.file_synced = *file;
  c.manifest_synced = *manifest_synced;
  c.namespace_synced = *ns;
  c.inventory_acknowledged = *inventory;
  c.quota_finalization_settled = *quota;
  return c;
}

bool has_non_pcm_output(const nlohmann::json& observations) {
  if (!observations.is_array()) return false;
  return std::ranges::any_of(observations, [](const nlohmann::json& element) {
    return string_member(element, "output_id") != kPcmOutput;
  });
}

std::optional<SourceFacts> fill_source_facts(const MonitorState& state,
                                             const config::SourceConfig& source,
                                             const RecorderObservations& observations,
                                             std::uint64_t now) {
  // The base facts: the model must know the source.
  const auto local = fleet::read_local_definition(state.model, source.source_id);
  if (!local && !state.model.native_sources.contains(source.source_id)) return std::nullopt;
  SourceFacts facts;
  facts.source_id = source.source_id;
  if (local && is_run_identifier(local->engine_run)) facts.engine_run = local->engine_run;

  bool channels_overflow = false;
  facts.pcm = pcm_facts(state, source, now, channels_overflow);
  if (channels_overflow) return std::nullopt;

  facts.recording = default_recording_facts();
  if (source.analysis) {
    facts.recording.availability = ObservationAvailability::NotApplicable;
    return facts;
  }
  fill_recording_facts(facts.recording, facts.pcm, observations);
  return facts;
}

}  // namespace status
