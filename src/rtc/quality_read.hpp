// The capture side's quality reads: the detector tuples of a source (one five-element array per
// detector: alarm ID, kind, channel or null, programme or null, whether the detector is
// disabled), and the strict readers of a source's quality observation document with the check
// of the record the capture runtime publishes into the quality views. The readers accept a whole
// document or nothing: no defaults, no partial results, no texts. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/programme.hpp"

namespace audio_monitor {
struct QualityObservation;
}

namespace rtc {

struct DetectorTuple {
  std::string_view alarm_id;
  std::string_view kind;
  std::optional<std::uint64_t> channel;
  const common::ProgrammeIdentity* programme = nullptr;  // none for a source-scope detector
  bool disabled = false;
};

// Writes the tuples as one JSON array (an empty list gives []); the writer places the comma
// before it when the enclosing container already holds a value. Tuples borrow their texts and
// programme from the source record and live only while the caller holds it.
void write_detector_tuples(common::JsonWriter& w, std::span<const DetectorTuple> tuples);

namespace quality_read {

struct ObservationFacts {
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t observed_ns = 0;
};

struct MeasurementFacts {
  std::uint32_t sample_rate = 0;
  std::uint64_t continuous_frames = 0;
};

// The 13-member observation object of a typed observation (a value tree: members in ascending
// key order), or the serialiser's error.
std::expected<nlohmann::json, std::string> snapshot_header_to_value(
    const audio_monitor::QualityObservation& observation);

// The 13-member observation object; gives its channel count, sample rate and observed time.
std::optional<ObservationFacts> read_quality_observation(const nlohmann::json& value);
// The 18-member measurement object for a source or programme of `channels` channels.
std::optional<MeasurementFacts> read_loudness_measurement(const nlohmann::json& value,
                                                          std::uint64_t channels);
// The "programmes" array of a source of `channels` channels at `sample_rate`.
bool read_programmes(const nlohmann::json& value, std::uint64_t channels,
                     std::uint32_t sample_rate);
// A repeated-content status object: {"status": "disabled"} or the 12-member form.
bool read_repeated_audio_status(const nlohmann::json& value);

// A string equal to one of the texts.
bool is_one_of(const nlohmann::json& value, std::initializer_list<std::string_view> texts);
// Exactly 32 hexadecimal digits of either case, not all "0".
bool is_engine_run(std::string_view text);
// An object with exactly as many members as names, each name present.
bool has_exact_keys(const nlohmann::json& value, std::initializer_list<std::string_view> names);

// A source's record as the capture runtime publishes it into the quality views.
struct QualityReadRecord {
  std::optional<std::uint64_t> origin_registration_sequence;
  std::optional<std::uint64_t> origin_source_revision;
  std::optional<std::uint64_t> pcm_epoch;
  std::optional<std::uint64_t> refused_blocks;
  std::string source;
  std::string run;
  std::vector<nlohmann::json> history;  // quality history points, oldest first
  std::optional<nlohmann::json> observation;
  std::uint64_t registration_sequence = 0;
  std::uint64_t source_revision = 0;
  std::uint64_t settings_revision = 0;
  std::uint64_t loss_generation = 0;
  bool enabled = false;
  bool selected = false;
  bool current_at_capture = false;
  bool invalidated = false;
  bool service_failed = false;
};

inline constexpr std::size_t kMaxQualityHistoryPoints = 120;

// Nothing when the record may be published, else the first failing rule's sentence (one of the
// eight fixed sentences at the top of quality_read.cpp).
std::optional<std::string_view> validate_quality_read_record(const QualityReadRecord& record);

}  // namespace quality_read
}  // namespace rtc
