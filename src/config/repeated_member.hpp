// The "repeated" member of the quality documents: a copy of a repeated-content status object
// put into an object under construction. Pure; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace config {

// Sets object["repeated"] to a copy of status.
void put_repeated_member(nlohmann::json& object, const nlohmann::json& status);

}  // namespace config
