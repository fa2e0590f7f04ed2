// The state store as a service of the main server task: it opens the events database of the data
// directory, starts the persistence worker (which seeds or loads the stored editable
// configuration) and, at the stop, drains it within 2 s before abandoning what is left.
#pragma once

#include <memory>

#include "config/document.hpp"
#include "persistence/worker.hpp"
#include "server/task.hpp"

namespace persistence {

// What the server hands the persistence worker's start: the seed configuration and the status
// model's alarm identifiers, so that every commit records the retirements of its alarms.
WorkerSetup state_store_setup(std::shared_ptr<const config::EditableConfig> seed_config);

std::unique_ptr<server::Service> make_state_store_service();

}  // namespace persistence
