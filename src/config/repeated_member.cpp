// The "repeated" member writer.
#include "config/repeated_member.hpp"

#include <nlohmann/json.hpp>

namespace config {

void put_repeated_member(nlohmann::json& object, const nlohmann::json& status) {
  object["repeated"] = status;
}

}  // namespace config
