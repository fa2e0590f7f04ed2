// The node's IS-04 registration with one registry: the state the "nmos-registration" thread owns,
// the step that sends at most one request (version check, re-registration, heartbeat, removal of
// stale resources, registration, parents before children), its back-off and blocking, the
// deregistration at stop, and the thread loop that snapshots the own receivers at most once a
// second and publishes its status under a mutex for the status route.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/thread.hpp"
#include "config/source.hpp"
#include "nmos_receiver/state.hpp"
#include "nmos_receiver/tai.hpp"
#include "nmos_registration/endpoint.hpp"
#include "status/state.hpp"

namespace nmos_registration {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr auto kRequestLimit = std::chrono::seconds(2);
inline constexpr auto kHeartbeatInterval = std::chrono::seconds(5);
inline constexpr auto kDeregisterBudget = std::chrono::seconds(2);
inline constexpr auto kTickInterval = std::chrono::milliseconds(100);
inline constexpr auto kSnapshotInterval = std::chrono::seconds(1);
inline constexpr std::size_t kResourceLimit = 32'768;

struct ResourceSnapshot {
  nlohmann::json node;
  std::vector<nlohmann::json> devices;
  std::vector<nlohmann::json> receivers;
};

struct BlockRecord {
  enum class Kind : std::uint8_t { None, Permanent, Bound };
  Kind kind = Kind::None;
  RegistrationError error;
  std::string type;  // Bound only
  std::string id;
  nlohmann::json document;
};

using ResourceKey = std::pair<std::string, std::string>;  // (type, id)

struct RegistrationState {
  std::optional<std::uint64_t> retry_in_seconds;
  std::optional<std::string> error;
  std::string_view phase = "starting";
  std::uint64_t resources_registered = 0;
  std::uint64_t successful_registrations = 0;
  std::uint64_t successful_heartbeats = 0;
  bool registered = false;
  RegistryClient client;
  std::optional<std::string> node_id;
  BlockRecord block;
  std::optional<Instant> last_heartbeat;
  std::optional<Instant> retry_at;
  std::map<ResourceKey, nlohmann::json> registered_map;
  std::uint32_t consecutive_failures = 0;
  bool version_confirmed = false;
  bool node_reregistration_pending = false;
  bool heartbeat_forced = false;
};

RegistrationState initial_registration_state(RegistryClient client);

void registration_step(RegistrationState& state, const ResourceSnapshot& snapshot, Instant now);
void deregister_all(RegistrationState& state);
std::expected<void, RegistrationError> delete_resource(RegistrationState& state,
                                                       std::string_view type, std::string_view id,
                                                       std::chrono::nanoseconds limit);
void enter_blocked(RegistrationState& state, const RegistrationError& error);
std::optional<std::pair<std::uint64_t, std::uint32_t>> parse_resource_version(
    const nlohmann::json& document);

// Copies of every applied source, enabled only when the adopted list (its last occurrence of the
// id) holds it enabled too.
std::vector<config::SourceConfig> effective_enabled_sources(
    std::span<const config::SourceConfig> applied, std::span<const config::SourceConfig> adopted);

// The status the worker publishes and the status route copies.
struct StatusCopy {
  std::string phase = "starting";
  bool registered = false;
  std::uint64_t resources_registered = 0;
  std::uint64_t successful_registrations = 0;
  std::uint64_t successful_heartbeats = 0;
  std::optional<std::uint64_t> retry_in_seconds;
  std::optional<std::string> error;
};

struct RegistrationStatus {
  // Control part: the stop flag, set once, and the worker's wait.
  std::mutex control;
  std::condition_variable wake;
  bool stop = false;
  // Status part.
  mutable std::mutex status_mutex;
  StatusCopy status;
};

StatusCopy read_status(const RegistrationStatus& status);
nlohmann::json status_value(const StatusCopy& status);

// Takes the one activation permit without waiting; nullptr when someone else holds it. Dropping
// the returned token releases it.
using TryGate = std::function<std::shared_ptr<void>()>;

struct WorkerContext {
  RegistrationEndpoint endpoint;
  std::shared_ptr<RegistrationStatus> status;
  TryGate gate;
  status::SharedMonitorState monitor;
  std::shared_ptr<nmos_receiver::SharedOwnReceivers> receivers;
  nmos_receiver::TaiGate tai_gate;
};

// The thread body.
void run_registration_worker(WorkerContext context);

// The snapshot the loop registers, or none (a refused synchronisation or a missing state).
std::optional<ResourceSnapshot> take_snapshot(const WorkerContext& context);

struct WorkerHandle {
  std::shared_ptr<RegistrationStatus> status;
  common::NamedThread thread;
};

// No worker without a registry URL or without own receivers; the URL's refusal text, or
// "registration worker could not start".
std::expected<std::optional<WorkerHandle>, std::string> start_registration_worker(
    const std::optional<std::string>& registry_url,
    std::shared_ptr<nmos_receiver::SharedOwnReceivers> receivers,
    status::SharedMonitorState monitor, TryGate gate, nmos_receiver::TaiGate tai_gate);

// Sets the stop flag, wakes the worker and joins it.
void stop_registration_worker(WorkerHandle& handle);

// The verified TAI source of this build: none.
std::expected<nmos_receiver::SharedTaiSource, std::string> verified_tai_source();

}  // namespace nmos_registration
