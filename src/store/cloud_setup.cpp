// Readers of the cloud-setup mode, endpoint and apply request from parsed values.
#include "store/cloud_setup.hpp"

#include <nlohmann/json.hpp>

namespace store {

std::expected<Mode, std::string> read_mode(const nlohmann::json& value) {
  return common::read_json_value<Mode>(value);
}

std::expected<CloudSetupRequest, std::string> read_cloud_setup_request(
    const nlohmann::json& value) {
  return common::read_json_value<CloudSetupRequest>(value);
}

std::expected<Endpoint, common::JsonReadError> read_endpoint(const common::JsonNode& value) {
  return common::read_json_node<Endpoint>(value);
}

}  // namespace store
