// Optional number lists.
#include "fleet_sessions/optional_numbers.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace fleet_sessions {

void put_optional_number_list(nlohmann::json& object, std::string_view name,
                              std::span<const std::optional<double>> values) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::optional<double>& v : values)
    list.push_back(v && std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr));
  object[std::string(name)] = std::move(list);
}

}  // namespace fleet_sessions
