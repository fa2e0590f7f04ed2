// The registration step and its thread. Each step sends at most one request, so a heartbeat, a
// deletion and a registration never wait for each other; transient failures back off from 1 s to
// 30 s and force a heartbeat first, so a registry that restarted is noticed by its 404.
#include "nmos_registration/worker.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "common/json.hpp"
#include "config/owner.hpp"
#include "nmos_receiver/documents.hpp"

namespace nmos_registration {

namespace {

constexpr std::string_view kCanonicalId = "resource requires a canonical NMOS UUID";
constexpr std::string_view kDistinctIds = "NMOS resource IDs must be distinct";
constexpr std::string_view kVersionText = "resource requires a valid seconds:nanoseconds version";
constexpr std::string_view kInvalidResource = "invalid NMOS resource";
constexpr std::string_view kParents =
    "NMOS registration parent references must exist in the snapshot";
constexpr std::string_view kNodeChanged = "node UUID cannot change during registration";
constexpr std::string_view kNewerVersion =
    "changed NMOS resources require a strictly newer version";
constexpr std::string_view kImmutableParents =
    "NMOS resource parents are immutable; use a new resource UUID";
constexpr std::string_view kWorkerCannotStart = "registration worker could not start";
constexpr std::string_view kThreadName = "nmos-registration";

using Kind = RegistrationError::Kind;

struct Entry {
  std::string id;
  std::string type;
  const nlohmann::json* document;
};

bool canonical_id(const nlohmann::json& value) {
  return value.is_string() &&
         nmos_receiver::parse_canonical_uuid(value.get_ref<const std::string&>()).has_value();
}

void count_up(std::uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}

std::optional<RegistrationError> http_error(unsigned status) {
  if (status == 409) return RegistrationError::of(Kind::OtherApiVersion);
  return RegistrationError::http_status(static_cast<std::uint16_t>(status));
}

bool transient(const RegistrationError& error) {
  return error.kind == Kind::ConnectionFailed || error.kind == Kind::TimedOut ||
         (error.kind == Kind::HttpStatus && error.status >= 500 && error.status <= 599);
}

bool digits_only(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

const char* parent_member(std::string_view type) {
  if (type == "device") return "node_id";
  if (type == "receiver") return "device_id";
  return "id";
}

nlohmann::json member_or_absent(const nlohmann::json& document, const char* name) {
  const auto found = document.find(name);
  return found == document.end() ? nlohmann::json() : *found;
}

// What one action did: finished, or failed with an error (the resource it registered, when the
// failure was a registration).
struct ActionOutcome {
  std::optional<RegistrationError> failure;
  const Entry* registering = nullptr;
};

ActionOutcome version_check(RegistrationState& s) {
  auto answer =
      registry_exchange(s.client, "GET", s.client.endpoint.root, std::nullopt, kRequestLimit);
  if (!answer) return {answer.error()};
  if (answer->status != 200) return {http_error(answer->status)};
  auto value = common::parse_json_value(answer->body);
  if (!value || !value->is_array()) return {RegistrationError::of(Kind::InvalidResponse)};
  bool has_version = false;
  for (const nlohmann::json& item : *value) {
    if (!item.is_string()) return {RegistrationError::of(Kind::InvalidResponse)};
    has_version = has_version || item.get_ref<const std::string&>() == "v1.3/";
  }
  if (value->empty() || value->size() > 32 || !has_version)
    return {RegistrationError::of(Kind::VersionNotAdvertised)};
  s.version_confirmed = true;
  return {};
}

ActionOutcome heartbeat(RegistrationState& s, Instant now) {
  auto answer =
      registry_exchange(s.client, "POST", resource_url(s.client, "health/nodes/" + *s.node_id),
                        std::nullopt, kRequestLimit);
  if (!answer) return {answer.error()};
  if (answer->status == 200) {
    auto value = common::parse_json_value(answer->body);
    if (!value || !value->is_object()) return {RegistrationError::of(Kind::InvalidResponse)};
    const auto health = value->find("health");
    if (health == value->end() || !health->is_string() ||
        !digits_only(health->get_ref<const std::string&>(), 1, 32))
      return {RegistrationError::of(Kind::InvalidResponse)};
    s.last_heartbeat = now;
    s.heartbeat_forced = false;
    count_up(s.successful_heartbeats);
    return {};
  }
  if (answer->status == 404) {
    s.registered_map.clear();
    s.last_heartbeat.reset();
    s.heartbeat_forced = false;
    return {};
  }
  return {http_error(answer->status)};
}

ActionOutcome register_entry(RegistrationState& s, const Entry& entry) {
  nlohmann::json body = {{"type", entry.type}, {"data", *entry.document}};
  auto answer =
      registry_exchange(s.client, "POST", resource_url(s.client, "resource"), body, kRequestLimit);
  if (!answer) return {answer.error(), &entry};
  if (answer->status == 200 || answer->status == 201) {
    auto value = common::parse_json_value(answer->body);
    if (!value || !value->is_object() ||
        member_or_absent(*value, "id") != (*entry.document)["id"] ||
        member_or_absent(*value, "version") != (*entry.document)["version"])
      return {RegistrationError::of(Kind::InvalidResponse), &entry};
    const ResourceKey key{entry.type, entry.id};
    const bool was_registered = s.registered_map.contains(key);
    s.registered_map[key] = *entry.document;
    if (entry.type == "node" && !was_registered && answer->status == 200)
      s.node_reregistration_pending = true;
    count_up(s.successful_registrations);
    return {};
  }
  return {http_error(answer->status), &entry};
}

}  // namespace

RegistrationState initial_registration_state(RegistryClient client) {
  RegistrationState state{.client = std::move(client)};
  return state;
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> parse_resource_version(
    const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) return std::nullopt;
  const std::string& text = version->get_ref<const std::string&>();
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view seconds(text.data(), colon);
  const std::string_view nanos(text.data() + colon + 1, text.size() - colon - 1);
  if (!digits_only(seconds, 1, SIZE_MAX) || !digits_only(nanos, 1, SIZE_MAX)) return std::nullopt;
  std::uint64_t s = 0;
  std::uint64_t n = 0;
  if (std::from_chars(seconds.data(), seconds.data() + seconds.size(), s).ec != std::errc())
    return std::nullopt;
  if (std::from_chars(nanos.data(), nanos.data() + nanos.size(), n).ec != std::errc() ||
      n >= 1'000'000'000)
    return std::nullopt;
  return std::pair{s, static_cast<std::uint32_t>(n)};
}

void enter_blocked(RegistrationState& state, const RegistrationError& error) {
  state.phase = "blocked";
  state.error = format_registration_error(error);
}

std::expected<void, RegistrationError> delete_resource(RegistrationState& state,
                                                       std::string_view type, std::string_view id,
                                                       std::chrono::nanoseconds limit) {
  const std::string path = "resource/" + std::string(type) + "s/" + std::string(id);
  auto answer = registry_exchange(state.client, "DELETE", resource_url(state.client, path),
                                  std::nullopt, limit);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 204 || answer->status == 404) return {};
  return std::unexpected(*http_error(answer->status));
}

void registration_step(RegistrationState& s, const ResourceSnapshot& p, Instant now) {
  s.resources_registered = s.registered_map.size();
  s.registered = false;
  s.retry_in_seconds.reset();

  // Validation: node first, then devices, then receivers.
  std::vector<Entry> entries;
  entries.reserve(1 + p.devices.size() + p.receivers.size());
  std::set<std::string> ids;
  auto add = [&](const nlohmann::json& document,
                 std::string_view type) -> std::optional<RegistrationError> {
    const nlohmann::json id = member_or_absent(document, "id");
    if (!canonical_id(id)) return RegistrationError::text(std::string(kCanonicalId));
    const std::string& text = id.get_ref<const std::string&>();
    if (!ids.insert(text).second) return RegistrationError::text(std::string(kDistinctIds));
    if (!parse_resource_version(document))
      return RegistrationError::text(std::string(kVersionText));
    std::string serialised;
    try {
      serialised = document.dump();
    } catch (const std::exception&) {
      return RegistrationError::text(std::string(kInvalidResource));
    }
    if (serialised.size() > kResourceLimit) return RegistrationError::of(Kind::TooLarge);
    entries.push_back({text, std::string(type), &document});
    return std::nullopt;
  };
  std::optional<RegistrationError> invalid = add(p.node, "node");
  for (const nlohmann::json& d : p.devices)
    if (!invalid) invalid = add(d, "device");
  for (const nlohmann::json& r : p.receivers)
    if (!invalid) invalid = add(r, "receiver");
  if (!invalid) {
    const std::string& node_id = entries.front().id;
    std::set<std::string> device_ids;
    for (const Entry& e : entries) {
      if (e.type != "device") continue;
      const nlohmann::json parent = member_or_absent(*e.document, "node_id");
      if (!parent.is_string() || parent.get_ref<const std::string&>() != node_id)
        invalid = RegistrationError::text(std::string(kParents));
      device_ids.insert(e.id);
    }
    for (const Entry& e : entries) {
      if (e.type != "receiver") continue;
      const nlohmann::json parent = member_or_absent(*e.document, "device_id");
      if (!parent.is_string() || !device_ids.contains(parent.get_ref<const std::string&>()))
        invalid = RegistrationError::text(std::string(kParents));
    }
  }
  if (invalid) return enter_blocked(s, *invalid);

  const Entry& node = entries.front();
  if (!s.node_id) s.node_id = node.id;
  if (*s.node_id != node.id)
    return enter_blocked(s, RegistrationError::text(std::string(kNodeChanged)));

  if (s.block.kind == BlockRecord::Kind::Permanent) return enter_blocked(s, s.block.error);
  if (s.block.kind == BlockRecord::Kind::Bound) {
    const bool same = std::ranges::any_of(entries, [&](const Entry& e) {
      return e.type == s.block.type && e.id == s.block.id && *e.document == s.block.document;
    });
    if (same) return enter_blocked(s, s.block.error);
    s.block = BlockRecord{};
  }

  for (const Entry& e : entries) {
    const auto found = s.registered_map.find({e.type, e.id});
    if (found == s.registered_map.end() || found->second == *e.document) continue;
    if (const auto before = parse_resource_version(found->second)) {
      const auto after = parse_resource_version(*e.document);
      if (!after || !(*after > *before))
        return enter_blocked(s, RegistrationError::text(std::string(kNewerVersion)));
    }
    const char* parent = parent_member(e.type);
    if (member_or_absent(found->second, parent) != member_or_absent(*e.document, parent))
      return enter_blocked(s, RegistrationError::text(std::string(kImmutableParents)));
  }

  if (s.retry_at && now < *s.retry_at) {
    s.phase = "retrying";
    s.retry_in_seconds =
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(*s.retry_at - now).count()) +
        1;
    return;
  }
  s.phase = "registering";

  ActionOutcome outcome;
  const ResourceKey node_key{"node", node.id};
  auto listed = [&](std::string_view type, const std::string& id) {
    return std::ranges::any_of(entries,
                               [&](const Entry& e) { return e.type == type && e.id == id; });
  };
  auto first_stale = [&](std::string_view type) -> std::optional<ResourceKey> {
    for (const auto& [key, document] : s.registered_map)
      if (key.first == type && !listed(type, key.second)) return key;
    return std::nullopt;
  };
  if (!s.version_confirmed) {
    outcome = version_check(s);
  } else if (s.node_reregistration_pending) {
    if (auto deleted = delete_resource(s, "node", node.id, kRequestLimit); !deleted) {
      outcome.failure = deleted.error();
    } else {
      s.registered_map.clear();
      s.last_heartbeat.reset();
      s.node_reregistration_pending = false;
    }
  } else if (s.registered_map.contains(node_key) &&
             (s.heartbeat_forced || !s.last_heartbeat ||
              now - *s.last_heartbeat >= kHeartbeatInterval)) {
    outcome = heartbeat(s, now);
  } else if (auto stale = first_stale("receiver")) {
    if (auto deleted = delete_resource(s, stale->first, stale->second, kRequestLimit); !deleted)
      outcome.failure = deleted.error();
    else
      s.registered_map.erase(*stale);
  } else if (auto stale_device = first_stale("device")) {
    if (auto deleted = delete_resource(s, stale_device->first, stale_device->second, kRequestLimit);
        !deleted)
      outcome.failure = deleted.error();
    else
      s.registered_map.erase(*stale_device);
  } else {
    for (const Entry& e : entries) {
      const auto found = s.registered_map.find({e.type, e.id});
      if (found != s.registered_map.end() && found->second == *e.document) continue;
      outcome = register_entry(s, e);
      break;
    }
  }

  if (!outcome.failure) {
    s.consecutive_failures = 0;
    s.retry_at.reset();
    s.error.reset();
    s.resources_registered = s.registered_map.size();
    bool complete = !s.node_reregistration_pending && s.last_heartbeat.has_value() &&
                    s.registered_map.size() == entries.size();
    for (const Entry& e : entries) {
      const auto found = s.registered_map.find({e.type, e.id});
      complete = complete && found != s.registered_map.end() && found->second == *e.document;
    }
    s.registered = complete;
    s.phase = complete ? "registered" : "registering";
    return;
  }

  const RegistrationError& failure = *outcome.failure;
  s.error = format_registration_error(failure);
  if (transient(failure)) {
    if (s.consecutive_failures != UINT32_MAX) ++s.consecutive_failures;
    const std::uint32_t exponent = std::min<std::uint32_t>(s.consecutive_failures - 1, 5);
    const auto backoff = std::min<std::uint64_t>(std::uint64_t{1} << exponent, 30);
    s.retry_at = std::max(std::chrono::steady_clock::now(), now) + std::chrono::seconds(backoff);
    s.heartbeat_forced = !s.registered_map.empty();
    s.phase = "retrying";
    s.retry_in_seconds = backoff;
    return;
  }
  if (failure.kind == Kind::HttpStatus && failure.status == 400 && outcome.registering) {
    s.block = BlockRecord{BlockRecord::Kind::Bound, failure, outcome.registering->type,
                          outcome.registering->id, *outcome.registering->document};
  } else {
    s.block = BlockRecord{BlockRecord::Kind::Permanent, failure, {}, {}, {}};
  }
  s.phase = "blocked";
}

void deregister_all(RegistrationState& s) {
  const RegistrationError& error = s.block.error;
  if (s.block.kind != BlockRecord::Kind::None &&
      ((error.kind == Kind::HttpStatus && (error.status == 401 || error.status == 403)) ||
       error.kind == Kind::OtherApiVersion))
    return;
  const Instant deadline = std::chrono::steady_clock::now() + kDeregisterBudget;
  for (std::string_view type : {"receiver", "device", "node"}) {
    std::vector<ResourceKey> keys;
    for (const auto& [key, document] : s.registered_map)
      if (key.first == type) keys.push_back(key);
    for (const ResourceKey& key : keys) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Instant::duration::zero()) break;
      if (delete_resource(s, key.first, key.second, left)) s.registered_map.erase(key);
    }
  }
  s.resources_registered = s.registered_map.size();
}

std::vector<config::SourceConfig> effective_enabled_sources(
    std::span<const config::SourceConfig> applied, std::span<const config::SourceConfig> adopted) {
  std::vector<config::SourceConfig> effective;
  effective.reserve(applied.size());
  for (const config::SourceConfig& source : applied) {
    config::SourceConfig copy = source;
    const config::SourceConfig* last = nullptr;
    for (const config::SourceConfig& candidate : adopted)
      if (candidate.source_id == source.source_id) last = &candidate;
    copy.enabled = source.enabled && last != nullptr && last->enabled;
    effective.push_back(std::move(copy));
  }
  return effective;
}

StatusCopy read_status(const RegistrationStatus& status) {
  std::lock_guard lock(status.status_mutex);
  return status.status;
}

nlohmann::json status_value(const StatusCopy& status) {
  nlohmann::json value = nlohmann::json::object();
  value["phase"] = status.phase;
  value["registered"] = status.registered;
  value["resources_registered"] = status.resources_registered;
  value["successful_registrations"] = status.successful_registrations;
  value["successful_heartbeats"] = status.successful_heartbeats;
  value["retry_in_seconds"] =
      status.retry_in_seconds ? nlohmann::json(*status.retry_in_seconds) : nlohmann::json(nullptr);
  value["error"] = status.error ? nlohmann::json(*status.error) : nlohmann::json(nullptr);
  return value;
}

std::optional<ResourceSnapshot> take_snapshot(const WorkerContext& context) {
  if (!context.receivers) return std::nullopt;
  if (std::shared_ptr<void> permit = context.gate ? context.gate() : nullptr) {
    std::optional<std::vector<config::SourceConfig>> effective;
    if (context.monitor) {
      std::lock_guard lock(context.monitor->mutex);
      const status::MonitorState& state = context.monitor->state;
      config::AppliedConfigRef applied =
          state.config_owner ? config::current_applied_config(*state.config_owner) : nullptr;
      if (applied && state.applied_revision == applied->revision)
        effective = effective_enabled_sources(applied->config.sources, state.configured_sources);
    }
    if (effective) {
      std::lock_guard lock(context.receivers->mutex);
      auto tai = context.tai_gate ? context.tai_gate() : nmos_receiver::unavailable_tai_source();
      if (!tai) return std::nullopt;
      if (!nmos_receiver::apply_receiver_config(context.receivers->set, *effective,
                                                (*tai)->now_text()))
        return std::nullopt;
    }
  }
  std::lock_guard lock(context.receivers->mutex);
  const nmos_receiver::OwnReceiverSet& set = context.receivers->set;
  ResourceSnapshot snapshot;
  snapshot.node = nmos_receiver::node_document(set);
  snapshot.devices.push_back(nmos_receiver::device_document(set));
  for (const nlohmann::json& receiver : nmos_receiver::receiver_documents(set))
    snapshot.receivers.push_back(receiver);
  return snapshot;
}

void run_registration_worker(WorkerContext context) {
  RegistrationStatus& shared = *context.status;
  auto publish = [&shared](const RegistrationState& s) {
    std::lock_guard lock(shared.status_mutex);
    shared.status.phase = std::string(s.phase);
    shared.status.registered = s.registered;
    shared.status.resources_registered = s.resources_registered;
    shared.status.successful_registrations = s.successful_registrations;
    shared.status.successful_heartbeats = s.successful_heartbeats;
    shared.status.retry_in_seconds = s.retry_in_seconds;
    shared.status.error = s.error;
  };
  auto client = open_registration_client(context.endpoint);
  if (!client) {
    std::lock_guard lock(shared.status_mutex);
    shared.status.phase = "blocked";
    shared.status.error = format_registration_error(client.error());
    return;
  }
  RegistrationState state = initial_registration_state(std::move(*client));
  Instant next_snapshot = std::chrono::steady_clock::now();
  std::optional<ResourceSnapshot> snapshot;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(shared.control);
      stopping = shared.stop;
    }
    if (stopping) {
      deregister_all(state);
      state.phase = "stopped";
      state.registered = false;
      publish(state);
      return;
    }
    const Instant now = std::chrono::steady_clock::now();
    if (now >= next_snapshot) {
      snapshot = take_snapshot(context);
      next_snapshot = now + kSnapshotInterval;
    }
    if (!snapshot) {
      state.phase = "blocked";
      state.registered = false;
      state.error = format_registration_error(RegistrationError::of(Kind::SnapshotUnavailable));
    } else {
      registration_step(state, *snapshot, std::chrono::steady_clock::now());
    }
    publish(state);
    const Instant waited_from = std::chrono::steady_clock::now();
    std::unique_lock lock(shared.control);
    shared.wake.wait_until(lock, waited_from + kTickInterval, [&shared] { return shared.stop; });
  }
}

std::expected<std::optional<WorkerHandle>, std::string> start_registration_worker(
    const std::optional<std::string>& registry_url,
    std::shared_ptr<nmos_receiver::SharedOwnReceivers> receivers,
    status::SharedMonitorState monitor, TryGate gate, nmos_receiver::TaiGate tai_gate) {
  if (!registry_url || !receivers) return std::optional<WorkerHandle>();
  auto endpoint = parse_registration_url(*registry_url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto status = std::make_shared<RegistrationStatus>();
  WorkerContext context{std::move(*endpoint), status,
                        std::move(gate),      std::move(monitor),
                        std::move(receivers), std::move(tai_gate)};
  auto thread = common::start_thread(
      common::ThreadOptions{std::string(kThreadName)},
      [context = std::move(context)]() mutable { run_registration_worker(std::move(context)); });
  if (!thread) return std::unexpected(std::string(kWorkerCannotStart));
  return std::optional<WorkerHandle>(WorkerHandle{std::move(status), std::move(*thread)});
}

void stop_registration_worker(WorkerHandle& handle) {
  if (handle.status) {
    std::lock_guard lock(handle.status->control);
    handle.status->stop = true;
    handle.status->wake.notify_all();
  }
  if (handle.thread.joinable()) handle.thread.join();
}

std::expected<nmos_receiver::SharedTaiSource, std::string> verified_tai_source() {
  return nmos_receiver::unavailable_tai_source();
}

}  // namespace nmos_registration
