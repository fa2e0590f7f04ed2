// The JSON form in which a source's live quality leaves the analysis: the measurement object,
// the programme observations and the quality history points. Value trees, so every object emits
// its members in ascending key order; a non-finite or absent number is null; counters are
// canonical decimal texts. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_monitor/quality.hpp"
#include "common/programme.hpp"

namespace audio_monitor {

// One programme measured inside a source.
struct ProgrammeObservation {
  std::string programme_id;
  std::string label;
  std::vector<std::uint64_t> channels;  // source channel numbers, 1-based, in programme order
  common::ChannelLayout layout = common::ChannelLayout::Mono;
  std::string analysis_epoch;  // canonical decimal
  LoudnessMeasurement measurement;
  nlohmann::json repeated;  // the programme's repeated-content status object
};

// The 18-member measurement object.
nlohmann::json write_measurement_value(const LoudnessMeasurement& measurement);
// object["measurement"] = that object.
void put_measurement_field(nlohmann::json& object, const LoudnessMeasurement& measurement);

// The integers in the same order.
nlohmann::json channel_list_value(std::span<const std::uint64_t> channels);

// The 7-member programme observations, in list order.
nlohmann::json write_programme_observations_value(std::span<const ProgrammeObservation> programmes);
// object["programmes"] = that array.
void put_programmes_field(nlohmann::json& object, std::span<const ProgrammeObservation> programmes);

// A quality history point: {"measurement", "observed_ns", "programmes", "repeated"}.
nlohmann::json write_history_point_value(const LoudnessMeasurement& measurement,
                                         std::uint64_t observed_ns,
                                         std::span<const ProgrammeObservation> programmes,
                                         const nlohmann::json& repeated);

}  // namespace audio_monitor
