// Consistency of a redundant transport check. The counter is that of the engine's sequence lock
// around the match record: odd while the record is being written, so an odd value is a torn read.
#include "notifications/observation.hpp"

#include "common/counters.hpp"

namespace notifications {

bool is_consistent_observation(const RedundantTransportCheck& check, bool has_second_leg,
                               std::uint64_t telemetry_ns) {
  const auto counter = common::parse_canonical_counter(check.counter);
  if (!counter || *counter % 2 != 0) return false;
  if (check.status == "unavailable") return !check.match_instant && !check.second_instant;
  if (check.status.size() != 7 || !has_second_leg) return false;
  return check.match_instant && check.second_instant && *check.match_instant <= telemetry_ns &&
         *check.second_instant <= telemetry_ns;
}

}  // namespace notifications
