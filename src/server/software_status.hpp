// The software status document: the JSON form of an update check snapshot, published in the
// node's status and in the control-only state answer. Members, nested ones included, come in
// ascending byte order of their names.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "server/updates.hpp"

namespace server {

// The document as a JSON object value; cannot fail.
nlohmann::json write_software_status(const SoftwareStatus& status);

// The current software status of the process's check state, as its document.
nlohmann::json software_status_document(UpdateCheckState& state);

}  // namespace server
