// Two read-only questions asked of the status model from outside: whether an alarm ID belongs
// to a named source (before the alarm API or a local control acts on it), and the per-channel
// detector status of a native source for the fleet recorder publication, given only when
// everything it would report is current. Both run under the model's lock and change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/status.hpp"

namespace model {

// True when the source (software sources first, then the native view's walk) has a detector
// with this alarm ID.
bool find_alarm(const StatusModel& model, std::string_view source_id, std::string_view alarm_id);

// State codes of a channel row: disabled 0, inactive 1, pending_raise 2, active 3,
// pending_clear 4.
std::uint8_t channel_state_code(DetectorState state);

struct ChannelStatusRow {
  std::uint16_t channel = 0;  // one-based
  std::optional<double> power_db;
  std::optional<double> peak_dbfs;
  double silence_raise_dbfs = 0;
  double silence_clear_dbfs = 0;
  std::uint64_t silence_raise_ns = 0;
  std::uint64_t silence_clear_ns = 0;
  bool silence_enabled = false;
  std::uint8_t silence_state = 0;
  bool silence_observed = false;
  double near_full_scale_dbfs = 0;
  std::uint64_t near_full_scale_raise_ns = 0;
  std::uint64_t near_full_scale_clear_ns = 0;
  bool near_full_scale_enabled = false;
  std::uint8_t near_full_scale_state = 0;
  bool near_full_scale_observed = false;
};

struct ChannelStatus {
  std::vector<ChannelStatusRow> rows;
  std::uint64_t age_ms = 0;               // now minus the last window's end
  std::uint64_t reference_offset_ns = 0;  // the last window's end minus its start
  std::uint64_t window_sequence = 0;      // of the last window, echoed
  std::uint64_t window_frames = 0;        // of the last window, echoed
  std::uint64_t generation = 0;           // the expected continuity generation, echoed
  std::uint16_t channel_count = 0;
  std::uint16_t row_count = 0;
  bool partial = false;
};

// The channel status of one decoded, enabled, current native source whose stream identity and
// continuity generation are the expected ones and whose last window starts at or after
// earliest_ns; none otherwise. Computed again when a retirement flag was raised meanwhile.
std::optional<ChannelStatus> channel_status_for_publication(
    const StatusModel& model, std::string_view source_id,
    const StreamIdentity& expected_stream_identity, std::uint64_t expected_generation,
    std::uint64_t earliest_ns, std::uint64_t now);

}  // namespace model
