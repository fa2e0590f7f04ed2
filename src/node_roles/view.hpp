// The roles view: the document GET "/api/v1/node-roles" answers and every saved change of the
// node-role row answers too. It puts the saved row (what the next start will use) beside what is
// in force for this run, role by role and setting by setting, explains the roles this build cannot
// run, and says whether a restart is pending. Pure: the caller copies every input first, under
// the locks that guard them, and the running values never change during a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "audio_monitor/workers.hpp"
#include "node_roles/role_set.hpp"
#include "recovery/checker_limits.hpp"
#include "rtc/processing.hpp"

namespace node_roles {

inline constexpr std::string_view kRoleNotImplemented =
    "Standalone node-role activation is not implemented in this build.";
inline constexpr std::uint16_t kMinIoThreadLimit = 1;
inline constexpr std::uint16_t kMaxIoThreadLimit = 256;

// What a run started with: its role set and the start-up settings of its saved row.
struct RunningSettings {
  NodeRoleSet roles;
  rtc::EngineProcessingState processing;
  audio_monitor::AnalysisSettings analysis;
  recovery::CheckerCounts checker;
};

// The settings a start with this saved row runs with; the checker counts are the process's own
// (recorded by whoever starts the checkers) and stay unknown here.
RunningSettings running_settings_at_start(const NodeRoleSet& roles, const Saved& row);

struct RolesViewInputs {
  // Whether the runtime-limit settings are in service: only then "checker" and "rtc_io" appear.
  bool limits_in_service = false;
  Saved saved;
  RunningSettings running;
  // The shared audio I/O state document ({"endpoints": [...]}), or nullptr when there is none.
  const nlohmann::json* audio_io = nullptr;
};

// "schema_version", "revision", "checker_threads", "restart_required" (any of the six flags
// differs between the saved row's set and the running set) and the eight "roles" entries. A saved
// row that fails its checks counts as the empty set.
nlohmann::json roles_document(const Saved& saved, const NodeRoleSet& running);

// Whether the shared audio I/O state holds an endpoint for the role ("audio_output_stagebox":
// intent directions "output" or "duplex"; "audio_input": "input" or "duplex").
bool recovery_available(const nlohmann::json* audio_io, std::string_view role);

// The whole view: the role part, "checker" and "rtc_io" when in service, "analysis",
// "processing", "recovery_available" on the two audio entries and the overall
// "restart_required".
nlohmann::json roles_view(const RolesViewInputs& inputs);

}  // namespace node_roles
