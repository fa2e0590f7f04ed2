// The shared application state of the full server: the one record through which every operator
// handler and periodic task reaches the running services. It is a bag of shared handles to
// services started before it was assembled, plus a few values copied at start; each handler and
// task owns its own copy, so copying only touches reference counts. All mutation goes through the
// members' own locks, channels and atomics. Services not built yet have no member here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/stop_flag.hpp"
#include "http/security.hpp"
#include "ravenna/engine.hpp"
#include "nmos_receiver/tai.hpp"
#include "http_source/registry.hpp"
#include "sap/listener.hpp"
#include "status/state.hpp"

namespace live {
class Hub;
}

namespace config {
struct SettingsRoutes;
struct SourceActionContext;
}  // namespace config

namespace node_roles {
struct NodeRoleRoutes;
}

namespace nmos {
struct NmosDiscoveryService;
}

namespace nmos_receiver {
struct SharedOwnReceivers;
}

namespace nmos_registration {
struct RegistrationStatus;
}

namespace server {

struct UpdateCheckState;
class ServerRuntime;
struct ConfigApplyContext;
class ActivationPermit;

struct AppState {
  // The update check's state: one per process, read by the software status and the manual check.
  std::shared_ptr<server::UpdateCheckState> update_check;
  // The live state hub with its read producers.
  std::shared_ptr<live::Hub> live_hub;
  // The exposure policy (loopback, or insecure no-login HTTP) with the bound port.
  http::HostPolicy http_exposure;
  // The operator listener's bound port (the system's choice for port 0).
  std::uint16_t operator_port = 0;
  // This process's incarnation: 32 lower-case hex digits, never all zeros.
  std::string process_incarnation;
  // The configuration API: its handles and a further handle of the shared model.
  std::shared_ptr<server::ConfigApplyContext> config_api;
  // The lock-protected shared service model: the monitoring state, with the configuration owner
  // and the persistence client.
  status::SharedMonitorState shared_model;
  // The access settings every handler's guards read.
  std::shared_ptr<const http::OperatorAccess> access;
  // The discovery engines behind their mutexes, polled by the discovery runners.
  ravenna::SharedRavennaEngine ravenna_engine;
  sap::SharedSapState sap_engine;
  // NMOS discovery of senders in a registry, run on the runtime.
  std::shared_ptr<nmos::NmosDiscoveryService> nmos_discovery;
  // The node-role routes with what this run started with, the settings routes, and the source
  // action's permit and role reader.
  std::shared_ptr<const node_roles::NodeRoleRoutes> node_roles;
  std::shared_ptr<const config::SettingsRoutes> settings_routes;
  std::shared_ptr<config::SourceActionContext> source_action;
  // The one activation permit: configuration activation (and later the NMOS receiver control).
  std::shared_ptr<server::ActivationPermit> nmos_gate;
  // Whether the "update-check" thread started; the second start-up flag is always true here.
  bool update_check_started = false;
  bool full_server = true;
  // The uptime clock when the services were started; uptimes are measured from it.
  std::uint64_t started_at = 0;
  // The runtime: its blocking workers run what would block its thread (RTSP fetches).
  server::ServerRuntime* runtime = nullptr;
  // Raised when the stop sequence begins.
  common::SharedStopFlag service_stop;
  // The own NMOS receivers (none: own-receiver control is disabled), the registration worker's
  // status (none: it does not run) and the gate of the verified TAI source their control needs.
  std::shared_ptr<nmos_receiver::SharedOwnReceivers> own_receivers;
  std::shared_ptr<nmos_registration::RegistrationStatus> registration;
  nmos_receiver::TaiGate tai_gate;
  // The HTTP audio source runtime registry: the sources listing reads it, the source action asks
  // it, the stop marks it stopped.
  http_source::HttpSourceRegistryHandle http_sources;
};

// A full copy: texts and small values copied, handles shared. Cannot fail.
inline AppState clone_shared_state(const AppState& state) {
  return state;
}

}  // namespace server
