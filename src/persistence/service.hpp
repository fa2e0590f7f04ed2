// The state store as a service of the main server task: it opens the events database of the data
// directory, starts the persistence worker (which seeds or loads the stored editable
// configuration) and, at the stop, drains it within 2 s before abandoning what is left.
#pragma once

#include <memory>

#include "server/task.hpp"

namespace persistence {

std::unique_ptr<server::Service> make_state_store_service();

}  // namespace persistence
