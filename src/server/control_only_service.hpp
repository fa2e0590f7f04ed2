// The control-only mode as a service of the main server task: it binds the operator listener,
// prints the mode's ready line, serves the reduced router until the stop and prints the mode's
// stop line. It starts no media runtime of any kind.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "server/control_only.hpp"
#include "server/task.hpp"

namespace server {

// The stored editable configuration with its revision, read once through a read-only connection
// of its own (the persistence worker keeps writing through its own).
std::expected<std::shared_ptr<const SavedConfigSnapshot>, std::string> read_saved_config(
    const std::string& data_dir);

std::unique_ptr<server::Service> make_service();

}  // namespace server
