// The recording command admission of the local recorder path, as a configuration commit sees it:
// before a source set is committed in the source-membership scope, the capture runtime is asked
// whether the recording commands that set implies can be taken now. An admitted command is held
// by the admission for the commit that follows. Implemented by the capture runtime; called under
// the monitoring state's lock, so an implementation answers at once and never waits.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "config/source.hpp"
#include "logger/settings.hpp"

namespace rtc {

struct RecordingCommandAdmitted {};
// A recording command is still outstanding, or the intake is not idle.
struct RecordingCommandNotNow {};
struct RecordingCommandRefused {
  std::string text;
};

using RecordingCommandVerdict =
    std::variant<RecordingCommandAdmitted, RecordingCommandNotNow, RecordingCommandRefused>;

class RecordingCommandAdmission {
 public:
  virtual ~RecordingCommandAdmission() = default;
  virtual RecordingCommandVerdict admit_recording_command(
      const logger::RecorderSettings& settings, std::span<const config::SourceConfig> sources) = 0;
};

}  // namespace rtc
