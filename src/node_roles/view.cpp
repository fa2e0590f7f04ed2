// The roles view. Labels and scope sentences are the browser's texts, fixed here; the role part is
// built first, then the limit objects, and the overall restart flag last, since it reads them.
#include "node_roles/view.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace node_roles {

namespace {

constexpr std::uint32_t kRolesViewSchema = 1;

constexpr std::string_view kBridgeScope =
    "AM824 PCM conversion: 48 kHz, 48 frames, 2/4/6 input channels, two L16/L24 outputs; "
    "source-derived timing only. No resampling, AES3 preservation or WAN routing.";
constexpr std::string_view kOutputScope =
    "Plugin: exact packed16/24 PCM at supported 44.1/48/96 kHz profiles, or qualified AM824 PCM "
    "at 48 kHz; source geometry must match. Loopback: legacy stereo S16LE/48 kHz only. No physical "
    "device provisioning, SRC, PTP or delivery claim.";
constexpr std::string_view kInputScope =
    "Plugin: exact packed16/24 PCM at supported 44.1/48/96 kHz profiles; generated-metadata AM824 "
    "TX is 48 kHz, 48 frames, 2/4/6 channels. Loopback: legacy stereo S16LE/48 kHz only. Local "
    "timing, no transparent AES3 metadata, source-production freshness, PTP, SRC or delivery "
    "claim.";
constexpr std::string_view kOutputReason =
    "Audio output needs an enabled and applied native monitoring source. Plugin mode needs the "
    "production ALSA plug-in and an explicit private runtime root owned by the same unprivileged "
    "user as the application; loopback mode needs an explicit pre-provisioned pair. Audio output "
    "alone does not receive.";
constexpr std::string_view kInputReason =
    "Audio input needs an explicit application endpoint and a selected local UDP destination. "
    "Input alone needs neither the monitoring role nor audio output; duplex needs both audio "
    "roles and an applied monitoring source for its receive half.";
constexpr std::string_view kRtcIoScope =
    "Configured startup setting, not a live thread count. Owner allocation depends on the runtime "
    "mode; fixed-shard modes may retain idle owners even with no enabled sources.";

constexpr std::string_view kAudioOutputRole = "audio_output_stagebox";
constexpr std::string_view kAudioInputRole = "audio_input";

// One implemented role: selectable, active as it runs, desired as saved.
nlohmann::json implemented_entry(std::string_view id, std::string_view label, bool active,
                                 bool desired) {
  return {{"id", id},           {"label", label},     {"implemented", true}, {"active", active},
          {"desired", desired}, {"selectable", true}, {"reason", nullptr}};
}

// A role this build cannot run: never active, never selectable.
nlohmann::json unavailable_entry(std::string_view id, std::string_view label, bool desired,
                                 std::string_view reason) {
  return {{"id", id},           {"label", label},      {"implemented", false}, {"active", false},
          {"desired", desired}, {"selectable", false}, {"reason", reason}};
}

bool directions_match(const nlohmann::json& endpoint, std::string_view role) {
  if (!endpoint.is_object()) return false;
  auto intent = endpoint.find("intent");
  if (intent == endpoint.end() || !intent->is_object()) return false;
  auto directions = intent->find("directions");
  if (directions == intent->end() || !directions->is_string()) return false;
  const auto& word = directions->get_ref<const std::string&>();
  if (word == "duplex") return true;
  return role == kAudioOutputRole ? word == "output" : word == "input";
}

}  // namespace

RunningSettings running_settings_at_start(const NodeRoleSet& roles, const Saved& row) {
  RunningSettings running;
  running.roles = roles;
  running.processing = rtc::processing_state_at_start(row);
  running.analysis.workers = row.analysis_workers;
  return running;
}

nlohmann::json roles_document(const Saved& saved, const NodeRoleSet& running) {
  const NodeRoleSet desired = validate_role_row(saved).value_or(NodeRoleSet{});
  nlohmann::json document = nlohmann::json::object();
  document["schema_version"] = kRolesViewSchema;
  document["revision"] = saved.revision;
  document["checker_threads"] = saved.checker_threads;
  document["restart_required"] = desired != running;
  nlohmann::json roles = nlohmann::json::array();
  roles.push_back(implemented_entry("monitor_analyzer", "Monitor", running.monitor_analyzer,
                                    desired.monitor_analyzer));
  roles.push_back(implemented_entry("recorder_logger", "Recorder", running.recorder_logger,
                                    desired.recorder_logger));
  roles.push_back(implemented_entry("gateway", "GateWay", running.gateway, desired.gateway));
  nlohmann::json bridge = implemented_entry("bridge_router", "Bridge (AM824 PCM)",
                                            running.bridge_router, desired.bridge_router);
  bridge["scope"] = kBridgeScope;
  roles.push_back(std::move(bridge));
  nlohmann::json output =
      unavailable_entry(kAudioOutputRole, "Audio output (network \u2192 application)",
                        desired.audio_output_stagebox, kOutputReason);
  output["scope"] = kOutputScope;
  roles.push_back(std::move(output));
  nlohmann::json input =
      unavailable_entry(kAudioInputRole, "Audio input (application \u2192 network)",
                        desired.audio_input, kInputReason);
  input["scope"] = kInputScope;
  roles.push_back(std::move(input));
  roles.push_back(unavailable_entry("wan_endpoint", "WAN endpoint", false, kRoleNotImplemented));
  roles.push_back(unavailable_entry("internet_radio_gateway", "Internet radio gateway", false,
                                    kRoleNotImplemented));
  document["roles"] = std::move(roles);
  return document;
}

bool recovery_available(const nlohmann::json* audio_io, std::string_view role) {
  if (audio_io == nullptr || !audio_io->is_object()) return false;
  auto endpoints = audio_io->find("endpoints");
  if (endpoints == audio_io->end() || !endpoints->is_array()) return false;
  for (const nlohmann::json& endpoint : *endpoints) {
    if (directions_match(endpoint, role)) return true;
  }
  return false;
}

nlohmann::json roles_view(const RolesViewInputs& inputs) {
  const Saved& saved = inputs.saved;
  const RunningSettings& running = inputs.running;
  nlohmann::json view = roles_document(saved, running.roles);
  const bool roles_differ = view["restart_required"].get<bool>();

  if (inputs.limits_in_service) {
    view["checker"] = recovery::checker_limit_view(saved.checker_threads, running.checker);
    const std::uint16_t in_force = running.processing.startup_requested_workers;
    view["rtc_io"] = {{"minimum", kMinIoThreadLimit},
                      {"maximum", kMaxIoThreadLimit},
                      {"saved_limit", saved.processing_workers == 0 ? 1 : saved.processing_workers},
                      {"session_limit", in_force == 0 ? 1 : in_force},
                      {"restart_required", saved.processing_workers != in_force ||
                                               saved.processing_transport !=
                                                   running.processing.startup_requested_transport},
                      {"scope", kRtcIoScope}};
  }
  view["analysis"] = audio_monitor::analysis_workers_view(running.analysis, saved.analysis_workers);
  view["processing"] = rtc::processing_view(running.processing, saved.processing_workers,
                                            saved.processing_transport);

  bool restart = roles_differ;
  if (!restart) {
    restart = saved.processing_workers != running.processing.startup_requested_workers ||
              saved.processing_transport != running.processing.startup_requested_transport ||
              saved.analysis_workers != running.analysis.workers;
  }
  if (!restart) {
    if (auto checker = view.find("checker"); checker != view.end()) {
      auto flag = checker->find("restart_required");
      restart = flag == checker->end() || !flag->is_boolean() || flag->get<bool>();
    }
  }
  view["restart_required"] = restart;

  for (nlohmann::json& entry : view["roles"]) {
    const auto& id = entry["id"].get_ref<const std::string&>();
    if (id == kAudioOutputRole || id == kAudioInputRole)
      entry["recovery_available"] = recovery_available(inputs.audio_io, id);
  }
  return view;
}

}  // namespace node_roles
