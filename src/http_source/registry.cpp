// The HTTP source runtime registry. No step changes the generations: in this build no worker
// ever runs, so every source's generation is 0 and the rules below only keep the identity checks
// that a worker added later must pass.
#include "http_source/registry.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "config/http_source.hpp"

namespace http_source {
namespace {

constexpr std::string_view kStoppedState = "stopped";

[[noreturn]] void registry_fault(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Under the registry lock.
std::expected<std::uint64_t, std::string> generation_locked(const HttpSourceRegistry& registry,
                                                            std::string_view source_id) {
  if (auto it = registry.generations.find(source_id); it != registry.generations.end())
    return it->second;
  if (!registry.last_generation) return 0;
  if (*registry.last_generation > kMaxExactJsonInteger - 1)
    return std::unexpected(std::string(kGenerationExhausted));
  return *registry.last_generation + 1;
}

std::expected<void, std::string> check_exact_and_revision(std::uint64_t config_revision,
                                                          const ExpectedIdentity& expected) {
  if (config_revision > kMaxExactJsonInteger ||
      expected.expected_runtime_generation > kMaxExactJsonInteger)
    return std::unexpected(std::string(kIdentityBeyondExactRange));
  if (config_revision != expected.expected_config_revision)
    return std::unexpected(std::string(kConfigRevisionChanged));
  return {};
}

}  // namespace

HttpSourceRegistryHandle create_registry() {
  return HttpSourceRegistryHandle{std::make_shared<HttpSourceRegistry>(),
                                  std::make_shared<AlarmMonitorSlot>(), false};
}

std::pair<std::shared_ptr<HttpSourceOwner>, std::shared_ptr<HttpSourceOwner>> create_owner(
    const HttpSourceRegistryHandle& handle) {
  auto owner = std::make_shared<HttpSourceOwner>();
  owner->handle = handle;
  return {owner, owner};
}

void attach_alarm_monitor(const HttpSourceRegistryHandle& handle,
                          std::shared_ptr<status::GuardedMonitorState> monitor) {
  std::lock_guard lock(handle.alarm_monitor->mutex);
  if (handle.alarm_monitor->monitor) registry_fault(kAlarmMonitorAttachedTwice);
  handle.alarm_monitor->monitor = std::move(monitor);
}

std::expected<std::uint64_t, std::string> current_generation(const HttpSourceRegistryHandle& handle,
                                                             std::string_view source_id) {
  std::lock_guard lock(handle.registry->mutex);
  return generation_locked(*handle.registry, source_id);
}

std::expected<void, std::string> check_action_identity(const HttpSourceRegistryHandle& handle,
                                                       std::string_view source_id,
                                                       std::uint64_t config_revision,
                                                       const ExpectedIdentity& expected) {
  if (auto checked = check_exact_and_revision(config_revision, expected); !checked) return checked;
  auto generation = current_generation(handle, source_id);
  if (!generation) return std::unexpected(std::move(generation.error()));
  if (*generation != expected.expected_runtime_generation)
    return std::unexpected(std::string(kRuntimeGenerationChanged));
  return {};
}

std::vector<std::pair<std::string, std::uint64_t>> list_source_revisions(
    const HttpSourceRegistryHandle& handle, std::span<const config::HttpAudioSourceConfig> declared,
    std::uint64_t config_revision) {
  std::vector<std::pair<std::string, std::uint64_t>> revisions;
  revisions.reserve(declared.size());
  std::lock_guard lock(handle.registry->mutex);
  for (const config::HttpAudioSourceConfig& source : declared)
    revisions.emplace_back(source.source_id, config_revision);
  return revisions;
}

std::expected<nlohmann::json, std::string> start_source_generation(
    const HttpSourceRegistryHandle& handle, const config::HttpAudioSourceConfig& declaration,
    std::uint64_t config_revision, const ExpectedIdentity& expected, SourceAction action) {
  // Both actions pass the same steps: a stop of a source that never ran is answered with its
  // status once the identity is current.
  (void)action;
  if (auto checked = check_exact_and_revision(config_revision, expected); !checked)
    return std::unexpected(std::move(checked.error()));
  if (!handle.activation_available) return std::unexpected(std::string(kActivationRequiresOptIn));
  {
    std::lock_guard lock(handle.registry->mutex);
    if (handle.registry->stopped) return std::unexpected(std::string(kRegistryStopped));
    auto generation = generation_locked(*handle.registry, declaration.source_id);
    if (!generation) return std::unexpected(std::move(generation.error()));
    if (*generation != expected.expected_runtime_generation)
      return std::unexpected(std::string(kRuntimeGenerationChanged));
  }
  return runtime_status(handle, declaration.source_id, config_revision);
}

nlohmann::json runtime_status(const HttpSourceRegistryHandle& handle, std::string_view source_id,
                              std::uint64_t config_revision) {
  nlohmann::json status = nlohmann::json::object();
  {
    std::lock_guard lock(handle.registry->mutex);
    auto generation = generation_locked(*handle.registry, source_id);
    status["runtime_generation"] = generation ? nlohmann::json(*generation) : nlohmann::json(nullptr);
  }
  status["source_id"] = source_id;
  status["source_revision"] = config_revision;
  status["state"] = kStoppedState;
  status["fetch_epoch"] = nullptr;
  status["worker_finished"] = true;
  status["automatic_restart"] = false;
  status["activation_available"] = handle.activation_available;
  return status;
}

bool all_owners_joined(const HttpSourceRegistryHandle&) {
  return true;
}

void mark_registry_stopped(const HttpSourceRegistryHandle& handle) {
  std::lock_guard lock(handle.registry->mutex);
  handle.registry->stopped = true;
}

void request_owner_stop(HttpSourceOwner& owner) {
  std::lock_guard stopping(owner.stop_mutex);
  {
    std::lock_guard worker(owner.worker_mutex);
    owner.stop_requested = true;
    // A worker would be woken here; none exists in this build.
  }
  mark_registry_stopped(owner.handle);
}

void release_owner(HttpSourceOwner& owner) {
  request_owner_stop(owner);
  std::shared_ptr<void> worker;
  {
    std::lock_guard lock(owner.worker_mutex);
    worker = std::move(owner.worker);
  }
  worker.reset();
}

}  // namespace http_source
