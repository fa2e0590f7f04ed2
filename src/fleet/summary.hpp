// The fleet summary of GET /api/v1/fleet: this server alone, as a local inventory that is not
// enrolled in any fleet, has no assigned identity and reports the fixed capability states of this
// build. A projection of local state only; nothing in it is measured or verified. Pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace fleet {

// The document for this process incarnation and the desired and applied configuration
// revisions (each written as decimal text, or null when absent).
nlohmann::json fleet_summary(std::string_view process_incarnation,
                             std::optional<std::uint64_t> desired_revision,
                             std::optional<std::uint64_t> applied_revision);

}  // namespace fleet
