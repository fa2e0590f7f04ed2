// The redundancy status of a native source received on two legs: per leg whether it delivers
// packets and its counters, whether the two legs were last found carrying matching copies, and
// one overall word. The source's state word reads the overall word: anything but "healthy"
// degrades a receiving source. Reads a source view under the model's lock; the retired mark is
// read once, with acquire ordering.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "model/view.hpp"

namespace model {

enum class RedundancyState : std::uint8_t { Unknown, Healthy, Degraded, Lost };

// The overall word of a source with a second leg ("unknown" for one without).
RedundancyState redundancy_state(const SourceView& view, std::uint64_t now);

// null for a source without a second leg; else the object of "copy_observation", "enabled",
// "legs" (A, then B), "mismatches", "sequence_rejects" and "state".
nlohmann::json write_redundancy_status(const SourceView& view, std::uint64_t now);

}  // namespace model
