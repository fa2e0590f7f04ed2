// The recorder's saved settings as the rest of the server reads them: whether recording is
// enabled and the three selection lists (whole sources, raw AM824 sources, programmes). The
// recorder owns the record and hands out copies; readers never hold its lock. Until the recorder
// runs in this server there are no saved settings, and a snapshot selects nothing.
#pragma once

#include <string>
#include <vector>

#include "store/recorder_settings.hpp"

namespace logger {

struct RecorderSettings {
  bool enabled = false;
  std::vector<std::string> source_ids;            // whole-source selections
  std::vector<std::string> raw_am824_source_ids;  // raw AM824 recordings
  std::vector<store::RecordingSelection> programme_selections;
};

// A copy of the saved settings. Without a recorder: the empty record (nothing selected).
inline RecorderSettings snapshot_recorder_settings() {
  return RecorderSettings{};
}

}  // namespace logger
