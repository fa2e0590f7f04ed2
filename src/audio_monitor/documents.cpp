// Quality documents. nlohmann's object keeps its keys sorted, which is the order these
// documents promise; the members are set in the order the measurement is described.
#include "audio_monitor/documents.hpp"

#include <cmath>

#include "config/repeated_member.hpp"
#include "fleet_sessions/optional_numbers.hpp"
#include "logger/output_observations.hpp"

namespace audio_monitor {

namespace {

nlohmann::json optional_number(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return *v;
  return nullptr;
}

nlohmann::json reference_value(const LoudnessReference& r) {
  nlohmann::json out = nlohmann::json::object();
  out["integrated_deviation_lu"] = optional_number(r.integrated_deviation_lu);
  out["scope"] = r.scope;
  out["target_loudness"] = optional_number(r.target_loudness);
  out["target_state"] = r.target_state;
  out["tolerance_lu"] = optional_number(r.tolerance_lu);
  out["true_peak_ceiling_dbtp"] = optional_number(r.true_peak_ceiling_dbtp);
  out["true_peak_state"] = r.true_peak_state;
  return out;
}

}  // namespace

nlohmann::json write_measurement_value(const LoudnessMeasurement& m) {
  nlohmann::json out = nlohmann::json::object();
  out["layout"] = m.layout;
  logger::write_standard_field(out, static_cast<std::uint8_t>(m.standard));
  out["loudness_unit"] = m.loudness_unit;
  out["reference"] = m.reference ? reference_value(*m.reference) : nlohmann::json(nullptr);
  out["continuous_frames"] = m.continuous_frames;
  out["sample_rate"] = m.sample_rate;
  out["momentary_lufs"] = optional_number(m.momentary_lufs);
  out["short_term_lufs"] = optional_number(m.short_term_lufs);
  out["integrated_lufs"] = optional_number(m.integrated_lufs);
  out["loudness_range_lu"] = optional_number(m.loudness_range_lu);
  fleet_sessions::put_optional_number_list(out, "sample_peak_dbfs", m.sample_peak_dbfs);
  fleet_sessions::put_optional_number_list(out, "true_peak_dbtp", m.true_peak_dbtp);
  fleet_sessions::put_optional_number_list(out, "block_true_peak_dbtp", m.block_true_peak_dbtp);
  fleet_sessions::put_optional_number_list(out, "rms_dbfs", m.rms_dbfs);
  out["correlation"] = optional_number(m.correlation);
  out["imbalance_db"] = optional_number(m.imbalance_db);
  out["loudness_state"] = m.loudness_state;
  out["integration_scope"] = m.integration_scope;
  return out;
}

void put_measurement_field(nlohmann::json& object, const LoudnessMeasurement& measurement) {
  object["measurement"] = write_measurement_value(measurement);
}

nlohmann::json channel_list_value(std::span<const std::uint64_t> channels) {
  nlohmann::json out = nlohmann::json::array();
  for (std::uint64_t c : channels) out.push_back(c);
  return out;
}

nlohmann::json write_programme_observations_value(
    std::span<const ProgrammeObservation> programmes) {
  nlohmann::json out = nlohmann::json::array();
  for (const ProgrammeObservation& p : programmes) {
    nlohmann::json entry = nlohmann::json::object();
    entry["programme_id"] = p.programme_id;
    entry["label"] = p.label;
    entry["channels"] = channel_list_value(p.channels);
    logger::write_layout_field(entry, p.layout);
    entry["analysis_epoch"] = p.analysis_epoch;
    put_measurement_field(entry, p.measurement);
    config::put_repeated_member(entry, p.repeated);
    out.push_back(std::move(entry));
  }
  return out;
}

void put_programmes_field(nlohmann::json& object,
                          std::span<const ProgrammeObservation> programmes) {
  object["programmes"] = write_programme_observations_value(programmes);
}

nlohmann::json write_history_point_value(const LoudnessMeasurement& measurement,
                                         std::uint64_t observed_ns,
                                         std::span<const ProgrammeObservation> programmes,
                                         const nlohmann::json& repeated) {
  nlohmann::json out = nlohmann::json::object();
  put_measurement_field(out, measurement);
  out["observed_ns"] = std::to_string(observed_ns);
  put_programmes_field(out, programmes);
  config::put_repeated_member(out, repeated);
  return out;
}

}  // namespace audio_monitor
