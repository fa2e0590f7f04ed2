// Readers of gateway destinations and their media descriptors from parsed values.
#include "gateway/destination.hpp"

#include <nlohmann/json.hpp>

namespace gateway {

std::expected<Destination, std::string> read_destination(const nlohmann::json& value) {
  return common::read_json_value<Destination>(value);
}

std::expected<MediaDescriptor, std::string> read_media_descriptor(const nlohmann::json& value) {
  return common::read_json_value<MediaDescriptor>(value);
}

}  // namespace gateway
