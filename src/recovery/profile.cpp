// The backup data profile's value form, made by the record's own writer.
#include "recovery/profile.hpp"

#include <nlohmann/json.hpp>

namespace recovery {

nlohmann::json profile_to_value(const Profile& profile) {
  return common::to_json_value(profile);
}

}  // namespace recovery
