// The control-only mode as a service of the main server task: it binds the operator listener,
// prints the mode's ready line, serves the reduced router until the stop and prints the mode's
// stop line. It starts no media runtime of any kind.
#pragma once

#include <memory>

#include "server/task.hpp"

namespace server {

std::unique_ptr<server::Service> make_service();

}  // namespace server
