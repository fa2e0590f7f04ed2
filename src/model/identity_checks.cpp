// Alarm identity checks. Each ID is searched over the walk's parts in walk order, so an ID
// that only a left-out part carries (an audio detector of an analysis-only source, a leg
// detector of a source without a second leg) counts as missing.
#include "model/identity_checks.hpp"

#include <algorithm>
#include <string_view>

#include "model/walk.hpp"

namespace model {
namespace {

constexpr std::string_view kBindingRevisionCount = "invalid control binding revision/count";
constexpr std::string_view kBindingCatalogue = "invalid control binding catalogue";

bool walk_has_alarm(DetectorWalk walk, std::string_view alarm_id, bool active_only) {
  while (std::optional<DetectorRow> row = walk.next()) {
    if (row->alarm_id == alarm_id && (!active_only || row->active())) return true;
  }
  return false;
}

}  // namespace

bool find_unknown_alarm_id(const std::set<std::string>& ids, const SourceView& view) {
  return std::ranges::any_of(ids, [&](const std::string& id) {
    return !walk_has_alarm(start_detector_walk(view), id, false);
  });
}

std::expected<std::set<ControlToken>, std::string> check_control_binding(
    const NativeSourceModel& source, const ControlBinding& binding) {
  const std::size_t bound = binding.bound_alarms.size();
  if ((binding.revision && *binding.revision == 0) || (!binding.revision && bound > 0) ||
      (binding.revision && bound > source.control_catalogue.size()))
    return std::unexpected(std::string(kBindingRevisionCount));
  std::set<ControlToken> tokens;
  for (const BoundAlarm& alarm : binding.bound_alarms) {
    const bool zero = std::ranges::all_of(alarm.token, [](std::uint8_t b) { return b == 0; });
    if (zero || !tokens.insert(alarm.token).second ||
        !source.control_catalogue.contains(alarm.alarm_id) ||
        !walk_has_alarm(DetectorWalk(source), alarm.alarm_id, true))
      return std::unexpected(std::string(kBindingCatalogue));
  }
  return tokens;
}

}  // namespace model
