// The runtime registry of HTTP audio sources: the runtime generation of each declared source,
// the checks that refuse an operator action naming a stale revision or generation, the status
// document of a source, and the owner that the graceful stop asks to join. No fetch or decode
// worker exists, so no generation is ever issued, every status reads "stopped" and a start is
// refused while activation is unavailable (always). Every operation holds the registry lock for a
// few map look-ups only; counters leaving the registry stay within 2^53 - 1.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace config {
struct HttpAudioSourceConfig;
}

namespace status {
struct GuardedMonitorState;
}

namespace http_source {

inline constexpr std::string_view kIdentityBeyondExactRange =
    "HTTP source identity exceeds exact JSON integer range";
inline constexpr std::string_view kConfigRevisionChanged =
    "HTTP source configuration revision changed";
inline constexpr std::string_view kActivationRequiresOptIn =
    "HTTP source activation requires explicit signed-test loopback opt-in";
inline constexpr std::string_view kRegistryStopped = "HTTP source registry stopped";
inline constexpr std::string_view kGenerationExhausted = "HTTP source generation exhausted";
inline constexpr std::string_view kRuntimeGenerationChanged =
    "HTTP source runtime generation changed";
inline constexpr std::string_view kAlarmMonitorAttachedTwice =
    "HTTP alarm monitor already attached";
inline constexpr std::string_view kOwnerNotJoined =
    "HTTP source owner not joined; recording tail remains uncertain";

// The largest integer a JSON number carries exactly.
inline constexpr std::uint64_t kMaxExactJsonInteger = 9'007'199'254'740'991;

struct HttpSourceRegistry {
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<std::uint64_t> last_generation;  // none while no generation was issued
  std::map<std::string, std::uint64_t, std::less<>> generations;
  bool stopped = false;  // set once at shutdown, never cleared
};

// The slot for the alarm monitor the server start-up supplies: the shared model in which the
// alarms of HTTP sources are raised.
struct AlarmMonitorSlot {
  std::mutex mutex;
  std::shared_ptr<status::GuardedMonitorState> monitor;  // guarded by mutex
};

// Copied into the server's shared state; copies share the registry and the slot.
struct HttpSourceRegistryHandle {
  std::shared_ptr<HttpSourceRegistry> registry;
  std::shared_ptr<AlarmMonitorSlot> alarm_monitor;
  bool activation_available = false;  // nothing in this build sets it
};

// What the operator's request names: the revision and generation the operator last saw.
struct ExpectedIdentity {
  std::uint64_t expected_config_revision = 0;
  std::uint64_t expected_runtime_generation = 0;
};

enum class SourceAction : std::uint8_t { Start, Stop };

// The object that would own the HTTP source workers. Stopping takes stop_mutex, then
// worker_mutex (released after the flag is set), then the registry lock while stop_mutex is held.
struct HttpSourceOwner {
  std::mutex stop_mutex;
  std::mutex worker_mutex;
  // Guarded by worker_mutex. The worker handle is always empty in this build.
  std::shared_ptr<void> worker;
  bool stop_requested = false;
  HttpSourceRegistryHandle handle;
};

// An empty registry (no generations, none issued, not stopped), an empty alarm slot and
// activation unavailable.
HttpSourceRegistryHandle create_registry();

// The owner over a copy of the handle: locks free, no worker, stop flag clear. Both references
// share one owner; the stop sequence keeps one.
std::pair<std::shared_ptr<HttpSourceOwner>, std::shared_ptr<HttpSourceOwner>> create_owner(
    const HttpSourceRegistryHandle& handle);

// Stores the monitor in the empty slot. A second call ends the process: the start-up attaches it
// exactly once.
void attach_alarm_monitor(const HttpSourceRegistryHandle& handle,
                          std::shared_ptr<status::GuardedMonitorState> monitor);

// The source's generation: its own, else one past the last issued, else 0.
std::expected<std::uint64_t, std::string> current_generation(const HttpSourceRegistryHandle& handle,
                                                             std::string_view source_id);

// Refuses a request whose revision or generation is beyond 2^53 - 1 or no longer current.
std::expected<void, std::string> check_action_identity(const HttpSourceRegistryHandle& handle,
                                                       std::string_view source_id,
                                                       std::uint64_t config_revision,
                                                       const ExpectedIdentity& expected);

// One (source identifier, revision) pair per declared source, in order, read under the lock.
std::vector<std::pair<std::string, std::uint64_t>> list_source_revisions(
    const HttpSourceRegistryHandle& handle, std::span<const config::HttpAudioSourceConfig> declared,
    std::uint64_t config_revision);

// A start or stop: the identity checks, activation, the stopped flag and the generation, in
// that order; then the status document. Nothing in the registry changes.
std::expected<nlohmann::json, std::string> start_source_generation(
    const HttpSourceRegistryHandle& handle, const config::HttpAudioSourceConfig& declaration,
    std::uint64_t config_revision, const ExpectedIdentity& expected, SourceAction action);

// {"activation_available","automatic_restart":false,"fetch_epoch":null,"runtime_generation",
// "source_id","source_revision","state":"stopped","worker_finished":true}; the generation is null
// where computing it fails.
nlohmann::json runtime_status(const HttpSourceRegistryHandle& handle, std::string_view source_id,
                              std::uint64_t config_revision);

// Whether every worker the owner started has been joined: always, as none is ever started.
bool all_owners_joined(const HttpSourceRegistryHandle& handle);

void mark_registry_stopped(const HttpSourceRegistryHandle& handle);

// Sets the owner's stop flag, wakes its worker if it has one, and marks the registry stopped.
void request_owner_stop(HttpSourceOwner& owner);

// Requests the stop, then takes the worker handle out of the owner and releases it.
void release_owner(HttpSourceOwner& owner);

}  // namespace http_source
