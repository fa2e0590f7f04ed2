// Detector tuples and the strict quality observation readers. The programme is written with all
// five of its members, so two sources whose programmes differ only in the source's channel count
// have different tuples. Each reader counts an object's members first and then looks up each
// listed name, so an extra or a missing member refuses the whole document.
#include "rtc/quality_read.hpp"

#include <cmath>
#include <set>

#include "audio_monitor/documents.hpp"
#include "audio_monitor/kernel.hpp"
#include "common/counters.hpp"
#include "config/repeated_member.hpp"
#include "common/record.hpp"
#include "programme/identity.hpp"

namespace rtc {

namespace {

constexpr std::string_view kRecordIdentityBounds = "invalid quality read identity/bounds";
constexpr std::string_view kRecordHistoryWithoutPublication =
    "quality history/origin lacks publication";
constexpr std::string_view kRecordMissingOrigin = "missing quality publication origin";
constexpr std::string_view kRecordObservationSchema = "invalid quality observation schema";
constexpr std::string_view kRecordHistorySchema = "invalid quality history schema";
constexpr std::string_view kRecordHistoryTime = "invalid history time";
constexpr std::string_view kRecordHistoryMeasurement = "invalid history measurement";
constexpr std::string_view kRecordHistoryOrdering = "invalid quality history ordering/geometry";

constexpr std::string_view kIntegrationScopeText =
    "current_contiguous_valid_pcm_only_reset_on_gap_epoch_or_layout_change";
constexpr std::string_view kReferenceScopeText =
    "Current contiguous programme audio; not completed-programme conformance. Dialogue "
    "selection is not performed; custom alarm thresholds are independent.";
constexpr std::string_view kRepeatMatchingText =
    "exact_pcm_fingerprint_100ms_alignment_not_similarity_or_cause_proof";

std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

bool is_finite_number(const nlohmann::json& v) {
  return v.is_number() && std::isfinite(v.get<double>());
}

bool is_optional_finite(const nlohmann::json& v) {
  return v.is_null() || is_finite_number(v);
}

std::optional<std::uint64_t> counter(const nlohmann::json& object, std::string_view key) {
  return common::get_canonical_decimal_field(object, key);
}

std::optional<std::uint64_t> nonzero_counter(const nlohmann::json& object, std::string_view key) {
  auto v = counter(object, key);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// The channel count a measurement layout fixes; 0 for the peak-only layout (any count).
std::optional<std::uint64_t> measurement_layout_channels(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& name = v.get_ref<const std::string&>();
  if (name == "undeclared_multichannel_peak_only") return 0;
  const auto layout = common::enum_from_word<common::ChannelLayout>(name);
  if (!layout) return std::nullopt;
  return common::channel_layout_channel_count(*layout);
}

bool is_optional_finite_list(const nlohmann::json& v, std::uint64_t channels) {
  if (!v.is_array() || v.size() != channels) return false;
  for (const nlohmann::json& e : v)
    if (!is_optional_finite(e)) return false;
  return true;
}

}  // namespace

void write_detector_tuples(common::JsonWriter& w, std::span<const DetectorTuple> tuples) {
  w.begin_array();
  for (const DetectorTuple& tuple : tuples) {
    w.begin_array();
    w.string(tuple.alarm_id);
    w.string(tuple.kind);
    if (tuple.channel)
      w.u64(*tuple.channel);
    else
      w.null();
    if (tuple.programme)
      common::write_programme_json(w, *tuple.programme);
    else
      w.null();
    w.boolean(tuple.disabled);
    w.end_array();
  }
  w.end_array();
}

namespace quality_read {

std::expected<nlohmann::json, std::string> snapshot_header_to_value(
    const audio_monitor::QualityObservation& o) {
  try {
    nlohmann::json value = nlohmann::json::object();
    value["engine_run"] = o.engine_run;
    value["pcm_epoch"] = o.pcm_epoch;
    value["analysis_epoch"] = o.analysis_epoch;
    value["sequence"] = o.sequence;
    value["observed_ns"] = o.observed_ns;
    value["settings_revision"] = o.settings_revision;
    value["loss_generation"] = o.loss_generation;
    value["configuration_invalidation_generation"] = o.configuration_invalidation_generation;
    value["channels"] = o.channels;
    value["format"] = (o.format & 1) != 0 ? "L24" : "L16";
    audio_monitor::put_measurement_field(value, o.measurement);
    config::put_repeated_member(value, o.repeated);
    audio_monitor::put_programmes_field(value, o.programmes);
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool is_one_of(const nlohmann::json& value, std::initializer_list<std::string_view> texts) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  for (std::string_view t : texts)
    if (text == t) return true;
  return false;
}

bool is_engine_run(std::string_view text) {
  if (text.size() != 32) return false;
  bool nonzero = false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

bool has_exact_keys(const nlohmann::json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  for (std::string_view name : names)
    if (!value.contains(name)) return false;
  return true;
}

namespace {

bool read_reference(const nlohmann::json& v) {
  if (!has_exact_keys(v, {"target_loudness", "tolerance_lu", "true_peak_ceiling_dbtp",
                          "integrated_deviation_lu", "target_state", "true_peak_state", "scope"}))
    return false;
  return is_finite_number(v["target_loudness"]) && is_finite_number(v["tolerance_lu"]) &&
         is_finite_number(v["true_peak_ceiling_dbtp"]) &&
         is_optional_finite(v["integrated_deviation_lu"]) &&
         is_one_of(v["target_state"],
                   {"unknown", "in_progress_above_reference_band",
                    "in_progress_below_reference_band", "in_progress_within_reference_band"}) &&
         is_one_of(v["true_peak_state"],
                   {"unknown", "above_reference_ceiling", "within_reference_ceiling"}) &&
         is_one_of(v["scope"], {kReferenceScopeText});
}

}  // namespace

std::optional<MeasurementFacts> read_loudness_measurement(const nlohmann::json& value,
                                                          std::uint64_t channels) {
  if (!has_exact_keys(
          value,
          {"layout", "standard", "loudness_unit", "reference", "continuous_frames", "sample_rate",
           "momentary_lufs", "short_term_lufs", "integrated_lufs", "loudness_range_lu",
           "sample_peak_dbfs", "true_peak_dbtp", "block_true_peak_dbtp", "rms_dbfs", "correlation",
           "imbalance_db", "loudness_state", "integration_scope"}))
    return std::nullopt;
  const auto rate = unsigned_integer(value["sample_rate"]);
  if (!rate || (*rate != 44100 && *rate != 48000 && *rate != 96000)) return std::nullopt;
  if (channels < 1 || channels > 64) return std::nullopt;
  const auto frames = nonzero_counter(value, "continuous_frames");
  if (!frames) return std::nullopt;
  const auto fixed = measurement_layout_channels(value["layout"]);
  if (!fixed || (*fixed != 0 && *fixed != channels)) return std::nullopt;
  const nlohmann::json& standard = value["standard"];
  if (!is_one_of(standard, {"bs1770", "ebu_r128_live", "atsc_a85"})) return std::nullopt;
  const bool atsc = standard == "atsc_a85";
  if (!is_one_of(value["loudness_unit"], {atsc ? "LKFS" : "LUFS"})) return std::nullopt;
  if (!is_one_of(value["loudness_state"], {"unknown_channel_layout", "warming_up",
                                           "below_measurement_floor_or_silence", "measured"}))
    return std::nullopt;
  if (!is_one_of(value["integration_scope"], {kIntegrationScopeText})) return std::nullopt;
  for (const char* key : {"momentary_lufs", "short_term_lufs", "integrated_lufs",
                          "loudness_range_lu", "correlation", "imbalance_db"})
    if (!is_optional_finite(value[key])) return std::nullopt;
  for (const char* key : {"sample_peak_dbfs", "true_peak_dbtp", "block_true_peak_dbtp", "rms_dbfs"})
    if (!is_optional_finite_list(value[key], channels)) return std::nullopt;
  const nlohmann::json& reference = value["reference"];
  if (standard == "bs1770" ? !reference.is_null() : !read_reference(reference)) return std::nullopt;
  return MeasurementFacts{static_cast<std::uint32_t>(*rate), *frames};
}

bool read_repeated_audio_status(const nlohmann::json& value) {
  if (has_exact_keys(value, {"status"})) return value["status"] == "disabled";
  if (!has_exact_keys(value, {"status", "period_ms", "observed_windows", "retained_windows",
                              "history_limit_windows", "candidate_limit",
                              "candidate_budget_exhaustions", "root_cause_confirmed", "matching",
                              "period_range_ms", "required_occurrences", "minimum_observation_ms"}))
    return false;
  if (!is_one_of(value["status"],
                 {"limited_candidate_coverage", "no_qualified_repeat_observed",
                  "suspected_exact_repeated_content", "excluded_silence_dc_or_tone_like"}))
    return false;
  const nlohmann::json& period = value["period_ms"];
  if (!period.is_null()) {
    const auto ms = unsigned_integer(period);
    if (!ms || *ms < 2000 || *ms > 120000 || *ms % 100 != 0) return false;
  }
  if (!counter(value, "observed_windows") || !counter(value, "candidate_budget_exhaustions"))
    return false;
  const auto retained = unsigned_integer(value["retained_windows"]);
  if (!retained || *retained > 3600) return false;
  const auto is_integer = [&](const char* key, std::uint64_t expected) {
    const auto v = unsigned_integer(value[key]);
    return v && *v == expected;
  };
  if (!is_integer("history_limit_windows", 3600) || !is_integer("candidate_limit", 8) ||
      !is_integer("required_occurrences", 3) || !is_integer("minimum_observation_ms", 10000))
    return false;
  if (value["root_cause_confirmed"] != false) return false;
  const nlohmann::json& range = value["period_range_ms"];
  if (!range.is_array() || range.size() != 2) return false;
  const auto low = unsigned_integer(range[0]);
  const auto high = unsigned_integer(range[1]);
  if (!low || *low != 2000 || !high || *high != 120000) return false;
  return is_one_of(value["matching"], {kRepeatMatchingText});
}

bool read_programmes(const nlohmann::json& value, std::uint64_t channels,
                     std::uint32_t sample_rate) {
  if (!value.is_array() || value.size() > 8) return false;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const nlohmann::json& entry : value) {
    if (!has_exact_keys(entry, {"programme_id", "label", "channels", "layout", "analysis_epoch",
                                "measurement", "repeated"}))
      return false;
    nlohmann::json definition = {{"programme_id", entry["programme_id"]},
                                 {"label", entry["label"]},
                                 {"channels", entry["channels"]},
                                 {"layout", entry["layout"]},
                                 {"source_channels", channels}};
    const auto identity = common::read_json_value<common::ProgrammeIdentity>(definition);
    if (!identity || !programme::validate_physical_programme(*identity)) return false;
    const std::uint64_t count = identity->channels.size();
    if (!seen.insert(identity->programme_id).second) return false;
    if (!nonzero_counter(entry, "analysis_epoch")) return false;
    const nlohmann::json& measurement = entry["measurement"];
    const auto facts = read_loudness_measurement(measurement, count);
    if (!facts || facts->sample_rate != sample_rate) return false;
    if (measurement["layout"] != common::enum_word(identity->layout)) return false;
    if (!read_repeated_audio_status(entry["repeated"])) return false;
    total += count;
    if (total > 64) return false;
  }
  return true;
}

std::optional<ObservationFacts> read_quality_observation(const nlohmann::json& value) {
  if (!has_exact_keys(
          value, {"engine_run", "pcm_epoch", "analysis_epoch", "sequence", "observed_ns",
                  "settings_revision", "loss_generation", "configuration_invalidation_generation",
                  "channels", "format", "measurement", "repeated", "programmes"}))
    return std::nullopt;
  const nlohmann::json& run = value["engine_run"];
  if (!run.is_string() || !is_engine_run(run.get_ref<const std::string&>())) return std::nullopt;
  if (!is_one_of(value["format"], {"L16", "L24"})) return std::nullopt;
  std::optional<std::uint64_t> sequence, observed;
  for (const char* key :
       {"pcm_epoch", "analysis_epoch", "sequence", "observed_ns", "settings_revision"}) {
    const auto v = nonzero_counter(value, key);
    if (!v) return std::nullopt;
    if (std::string_view(key) == "sequence") sequence = v;
    if (std::string_view(key) == "observed_ns") observed = v;
  }
  if (!counter(value, "loss_generation") ||
      !counter(value, "configuration_invalidation_generation"))
    return std::nullopt;
  const auto channels = unsigned_integer(value["channels"]);
  if (!channels) return std::nullopt;
  const auto facts = read_loudness_measurement(value["measurement"], *channels);
  if (!facts) return std::nullopt;
  const std::uint64_t block = facts->sample_rate / 10;
  if (facts->continuous_frames % block != 0 || facts->continuous_frames / block != *sequence)
    return std::nullopt;
  if (!read_repeated_audio_status(value["repeated"])) return std::nullopt;
  if (!read_programmes(value["programmes"], *channels, facts->sample_rate)) return std::nullopt;
  return ObservationFacts{*channels, facts->sample_rate, *observed};
}

namespace {

bool is_source_text(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> validate_quality_read_record(const QualityReadRecord& record) {
  if (!is_source_text(record.source) || !is_engine_run(record.run) ||
      record.registration_sequence == 0 || record.source_revision == 0 ||
      record.settings_revision == 0 || (record.pcm_epoch && *record.pcm_epoch == 0) ||
      record.history.size() > kMaxQualityHistoryPoints)
    return kRecordIdentityBounds;
  if (!record.observation) {
    if (record.history.empty() && !record.origin_registration_sequence &&
        !record.origin_source_revision)
      return std::nullopt;
    return kRecordHistoryWithoutPublication;
  }
  if (!record.origin_registration_sequence || *record.origin_registration_sequence == 0 ||
      !record.origin_source_revision || *record.origin_source_revision == 0)
    return kRecordMissingOrigin;
  const auto observation = read_quality_observation(*record.observation);
  if (!observation) return kRecordObservationSchema;
  std::uint64_t previous_time = 0;
  std::uint64_t previous_frames = 0;
  for (const nlohmann::json& point : record.history) {
    if (!has_exact_keys(point, {"observed_ns", "measurement", "repeated", "programmes"}))
      return kRecordHistorySchema;
    const auto time = counter(point, "observed_ns");
    if (!time) return kRecordHistoryTime;
    const auto facts = read_loudness_measurement(point["measurement"], observation->channels);
    if (!facts) return kRecordHistoryMeasurement;
    if (*time <= previous_time || *time > observation->observed_ns ||
        facts->sample_rate != observation->sample_rate ||
        facts->continuous_frames <= previous_frames ||
        !read_repeated_audio_status(point["repeated"]) ||
        !read_programmes(point["programmes"], observation->channels, observation->sample_rate))
      return kRecordHistoryOrdering;
    previous_time = *time;
    previous_frames = facts->continuous_frames;
  }
  return std::nullopt;
}

}  // namespace quality_read
}  // namespace rtc
