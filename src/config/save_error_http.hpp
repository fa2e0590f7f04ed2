// The HTTP answers of the configuration routes that other route families share: the one mapping of
// a refused configuration save to its status and JSON error body.
#pragma once

#include "common/error.hpp"
#include "config/save_error.hpp"

namespace config {

inline constexpr std::string_view kConfigChanged = "configuration changed; reload before saving";
inline constexpr std::string_view kPersistenceUnavailable =
    "configuration persistence unavailable; inspect current revision before retrying";

// Conflict: 409 {"current_revision":N,"error":kConfigChanged}; Invalid: 400 {"error":message};
// Persistence and Unavailable: 503 {"error":kPersistenceUnavailable}, the detail never shown.
// Members in ascending byte order of their keys. Cannot fail.
common::JsonResponse config_save_error_response(const config::ConfigSaveError& error);

}  // namespace config
