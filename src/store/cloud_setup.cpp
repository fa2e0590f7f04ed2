// Readers of the cloud-setup mode and endpoint from parsed values.
#include "store/cloud_setup.hpp"

#include <nlohmann/json.hpp>

namespace store {

std::expected<Mode, std::string> read_mode(const nlohmann::json& value) {
  return common::read_json_value<Mode>(value);
}

std::expected<Endpoint, common::JsonReadError> read_endpoint(const common::JsonNode& value) {
  return common::read_json_node<Endpoint>(value);
}

}  // namespace store
