// A list of optional numbers as a JSON array member: each element a number when present and
// finite, else null; the array has the list's length. Pure.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace fleet_sessions {

void put_optional_number_list(nlohmann::json& object, std::string_view name,
                              std::span<const std::optional<double>> values);

}  // namespace fleet_sessions
