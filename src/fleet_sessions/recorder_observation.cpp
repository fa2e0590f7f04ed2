// The recorder observation member. Members are written in their fixed order, so two recorders'
// observations compare byte for byte on the page.
#include "fleet_sessions/recorder_observation.hpp"

#include "common/record.hpp"

namespace fleet_sessions {

common::IoResult<void> write_recorder_observation_member(
    common::JsonWriter& row, std::string_view name,
    const std::optional<RecorderAudioObservation>& observation) {
  row.key(name);
  if (!observation) {
    row.null();
    return row.status();
  }
  const RecorderAudioObservation& o = *observation;
  row.begin_object();
  row.key("status").raw_value(o.status.text);
  row.key("current_report").boolean(o.current_report);
  row.key("historical").boolean(o.historical);
  row.key("known_age_lower_bound_ms").u64(o.known_age_lower_bound_ms);
  row.key("network_transit_age_unknown").boolean(o.network_transit_age_unknown);
  row.key("sample_rate").u64(o.sample_rate);
  row.key("channels").u64(o.channels);
  row.key("format").string(common::enum_word(o.format));
  row.key("analysis").raw_value(o.analysis.text);
  row.key("native_meter").raw_value(o.native_meter.text);
  row.key("windows_sample_aligned").boolean(o.windows_sample_aligned);
  row.end_object();
  return row.status();
}

}  // namespace fleet_sessions
