// Checks of alarm IDs that other subsystems claim name detectors of one native source: a set
// of eligible IDs (every one must be a detector of the source's walk) and the control binding
// of an audit batch (every bound alarm a raised detector listed in the source's control
// catalogue, each with its own non-zero token). Run under the model's lock; only read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/status.hpp"
#include "model/view.hpp"

namespace model {

using ControlToken = std::array<std::uint8_t, 32>;

struct BoundAlarm {
  std::string alarm_id;
  ControlToken token{};  // all zeros: no token
};

struct ControlBinding {
  std::optional<std::uint64_t> revision;
  std::vector<BoundAlarm> bound_alarms;
};

// True when some ID of the set is not the alarm ID of any row of the view's walk.
bool find_unknown_alarm_id(const std::set<std::string>& ids, const SourceView& view);

// The binding's tokens in ascending byte order, or "invalid control binding revision/count" /
// "invalid control binding catalogue".
std::expected<std::set<ControlToken>, std::string> check_control_binding(
    const NativeSourceModel& source, const ControlBinding& binding);

}  // namespace model
