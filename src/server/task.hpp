// The main server task: the server's one long-running asynchronous task. It checks the parsed
// options, loads the configuration, makes sure of the private directories, takes the two
// single-instance locks, reads the token files and the node roles, binds the operator listener,
// starts the services of the mode in order, waits for the stop
// trigger (SIGTERM, SIGINT or "--run-seconds") and stops the services again, newest first. It runs
// on a single-threaded runtime that owns the main thread; blocking work goes to a pool of at most
// two threads. Each service plugs in through one start / request-stop / join interface.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/stop_flag.hpp"
#include "config/owner.hpp"
#include "node_roles/role_set.hpp"
#include "persistence/db.hpp"
#include "server/config_loader.hpp"
#include "server/data_lock_ownership.hpp"
#include "server/failure.hpp"
#include "server/options.hpp"
#include "server/private_ground.hpp"

namespace http {
class Listener;
}
namespace persistence {
struct PersistenceClient;
}
namespace nmos_receiver {
struct SharedOwnReceivers;
}

namespace server {

// The runtime the task runs on: its io_context and its blocking pool (server/runtime.hpp).
class ServerRuntime;

// What the main server task holds for the whole run and lends every service at its start.
struct ServerState {
  server::ServerOptions options;
  server::StartupConfig config;
  server::AccessSettings access;
  server::LockHolder runtime_lock;
  server::LockHolder data_lock;
  // Proof of owning the data directory, for the remote acknowledgement ledger's data lease.
  server::SharedOwnership data_ownership;
  // Raised when the stop sequence begins; service threads and tasks end when they see it.
  common::SharedStopFlag service_stop = common::make_stop_flag();
  // Raised, and the notifier woken, only when the stop is not graceful.
  common::SharedStopFlag abrupt_stop = common::make_stop_flag();
  common::SharedNotifier abrupt_stop_notifier = common::make_notifier();
  // The operator listener, bound before the mode is decided; the service that serves it takes it.
  std::shared_ptr<http::Listener> operator_listener;
  // Its bound port; the no-login Host policy compares request hosts with it.
  std::optional<std::uint16_t> bound_operator_port;
  // The running node roles, fixed at start-up, and the capture settings of their stored row (the
  // default row's when no row was read).
  node_roles::NodeRoleState roles;
  node_roles::Saved saved_roles = node_roles::default_role_row();
  // The events database, opened once when the roles are read; the state store takes it over.
  std::optional<persistence::Store> events;
  // The state store's client, shared by the state store (which stops its worker) with the
  // services started after it.
  std::shared_ptr<persistence::PersistenceClient> persistence;
  // The applied editable configuration; the persistence worker is its only writer.
  std::shared_ptr<config::ConfigOwner> config_owner = std::make_shared<config::ConfigOwner>();
  // The own NMOS receivers of the deployment file (none without one) and its registry URL.
  std::shared_ptr<nmos_receiver::SharedOwnReceivers> own_receivers;
  std::optional<std::string> nmos_registry_url;
};

// One service of the server. start() runs on the runtime thread and must not block; it may post
// tasks to the runtime or start named threads. request_stop() must not block: it raises the
// service's flags. join() runs on a blocking worker and waits, within the service's own bound,
// until everything the service started has ended; a service that misses its bound prints its own
// line and returns. An error from join() becomes the server's result unless an earlier one did.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  virtual common::IoResult<void> start(ServerRuntime& runtime, ServerState& state) = 0;
  virtual void request_stop() noexcept = 0;
  virtual common::IoResult<void> join() = 0;
};

using ServiceFactory = std::function<std::unique_ptr<Service>()>;

// Reads and fixes the running node roles; it may open the events database into the state.
using RoleReader =
    std::function<std::expected<node_roles::NodeRoleState, std::string>(ServerState&)>;

// What varies between runs of the task: how the configuration and the node roles are read and
// which services start, in start order.
struct ServerHooks {
  server::ConfigLoader load_config = server::load_startup_config;
  // Absent: every role of the default row is in force and the full server starts.
  RoleReader read_roles;
  std::vector<ServiceFactory> services;               // the full server
  std::vector<ServiceFactory> control_only_services;  // a node without "monitor_analyzer"
};

// Opens the events database of the data directory into state.events and establishes its role
// row (the default row when the row does not exist yet) as this process's running roles.
std::expected<node_roles::NodeRoleState, std::string> read_roles_from_events_database(
    ServerState& state);

// The hooks of this build.
ServerHooks default_hooks();

// Builds the runtime, runs the main server task with the argument list (without the program
// name) until it ends, shuts the runtime down and gives the task's outcome.
std::expected<void, server::Failure> run_to_completion(std::span<const std::string> args,
                                                       ServerHooks hooks);

}  // namespace server
