// One recorder's audio observation of a source, as the pages that compare two recorders carry it
// under "this_recorder" and "paired_recorder": null when the recorder has none. The capture
// status and the analysis and native-meter objects are written by their owners' writers; until
// those exist they come here as already-written JSON values, copied byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/source.hpp"

namespace fleet_sessions {

// An already-written JSON value (compact text), copied into the page as it stands.
struct WrittenJson {
  std::string text = "null";
  bool operator==(const WrittenJson&) const = default;
};

struct RecorderAudioObservation {
  WrittenJson status;  // the capture status word, e.g. "\"captured\""
  bool current_report = false;
  bool historical = false;
  std::uint64_t known_age_lower_bound_ms = 0;
  bool network_transit_age_unknown = false;
  std::uint64_t sample_rate = 0;
  std::uint64_t channels = 0;
  config::PcmFormat format = config::PcmFormat::L16;
  WrittenJson analysis;      // null or the analysis observation object
  WrittenJson native_meter;  // null or the native meter observation object
  bool windows_sample_aligned = false;
  bool operator==(const RecorderAudioObservation&) const = default;
};

// Writes the member `name` into the row object the writer has open (the writer puts the comma):
// null without an observation, else the object with its eleven members in order. Fails only with
// the writer's own error.
common::IoResult<void> write_recorder_observation_member(
    common::JsonWriter& row, std::string_view name,
    const std::optional<RecorderAudioObservation>& observation);

}  // namespace fleet_sessions
