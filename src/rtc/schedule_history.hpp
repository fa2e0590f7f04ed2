// Validation of the recording runtime's durable schedule history, and the input keys that tie an
// attempt's floors, a drain receipt and a recording's selection together: one (source id, output)
// pair per input, ordered by source id then output. The history writer stores only a history
// this validation accepts (verdict 255), and a restart answers with the verdict of a stored
// history that it refuses. Pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/restart_store.hpp"

namespace rtc {

// Most input keys one attempt, receipt or selection may hold.
inline constexpr std::size_t kMaxInputKeys = 1024;

struct InputKey {
  std::string source_id;
  std::string output;  // an output id, "raw", "software" or "programme:" and the programme id
  auto operator<=>(const InputKey&) const = default;
};

using InputKeySet = std::set<InputKey>;

inline constexpr std::string_view kRawOutput = "raw";
inline constexpr std::string_view kSoftwareOutput = "software";

// The key set of four floor lists: a PCM input floor gives (source, output), a raw floor (source,
// "raw"), a software floor (source, "software"), a packet scatter-gather floor its scope's
// (source, output). Nothing when they hold more than 1024 floors in all, when a key repeats, or
// when a software source also has a PCM input or raw floor.
std::optional<InputKeySet> build_input_keys(std::span<const logger::InputFloor> pcm,
                                            std::span<const logger::RtcRawFloor> raw,
                                            std::span<const logger::SoftwareFloor> software,
                                            std::span<const logger::PacketSgFloor> packet_sg);

// The inputs a recording selected: PCM inputs by source and kind text, raw inputs by source, and
// programme inputs by source and programme.
struct SelectionPcmInput {
  std::string source_id;
  std::string kind;
};
struct SelectionProgrammeInput {
  std::string source_id;
  std::string programme_id;
};
struct RecordingInputSelection {
  std::vector<SelectionPcmInput> pcm_inputs;
  std::vector<std::string> raw_inputs;
  std::vector<SelectionProgrammeInput> programme_inputs;
};

// (source, kind) per PCM input, (source, "raw") per raw input, (source, "programme:" + id) per
// programme input; equal keys merge.
InputKeySet build_selection_keys(const RecordingInputSelection& selection);

// 255 when the history keeps every rule; 14 for a broken rule; 3 when the attempt's opening clock
// is not a valid bracket; or the occurrence clock check's code for an active occurrence. The
// history must have been evaluated with `tzdb_release`.
std::uint8_t validate_schedule_history(const logger::ScheduleHistory& history,
                                       std::string_view tzdb_release);
// The same against the release of the system's time-zone database; 14 when it cannot be read.
std::uint8_t validate_schedule_history(const logger::ScheduleHistory& history);

}  // namespace rtc
