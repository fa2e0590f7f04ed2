// The redundant transport check of a native source's telemetry (whether its two legs were seen
// matching recently) and the consistency test every reader of it applies before trusting it.
// Plain value and a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace notifications {

// {status "matched" or "unavailable", counter as canonical decimal text}; the two instants only
// when matched.
struct RedundantTransportCheck {
  std::string status;
  std::string counter;
  std::optional<std::uint64_t> match_instant;
  std::optional<std::uint64_t> second_instant;

  bool operator==(const RedundantTransportCheck&) const = default;
};

// True when the counter is a canonical even decimal text, the status is "unavailable" (without
// instants) or a seven-letter status with both instants at or before the telemetry time, and a
// match is only claimed for a source that has a second leg.
bool is_consistent_observation(const RedundantTransportCheck& check, bool has_second_leg,
                               std::uint64_t telemetry_ns);

}  // namespace notifications
