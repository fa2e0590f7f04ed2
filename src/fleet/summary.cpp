// The fleet summary document; every object is a value tree, so its keys leave in ascending byte
// order.
#include "fleet/summary.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

namespace fleet {

namespace {

enum class Implementation : std::uint8_t { Available, Unsupported, Experimental, Unknown };

struct Capability {
  std::string_view id;
  Implementation implementation;
  std::string_view reason;
};

constexpr std::array<Capability, 8> kCapabilities = {{
    {"audio_capture", Implementation::Unknown, "implementation_external_engine_not_inventoried"},
    {"audio_playout", Implementation::Unknown, "implementation_external_engine_not_inventoried"},
    {"media_route", Implementation::Experimental, "implementation_limited_loopback_relay_only"},
    {"wan_transport", Implementation::Unsupported, "implementation_feature_not_compiled"},
    {"internet_radio", Implementation::Unsupported, "implementation_feature_not_compiled"},
    {"receive_monitor", Implementation::Available,
     "implementation_backend_receive_monitor_compiled"},
    {"audio_analyze", Implementation::Available, "implementation_backend_audio_analyze_compiled"},
    {"recording_write", Implementation::Available,
     "implementation_backend_recording_write_compiled"},
}};

std::string_view implementation_word(Implementation implementation) {
  switch (implementation) {
    case Implementation::Available:
      return "available";
    case Implementation::Unsupported:
      return "unsupported";
    case Implementation::Experimental:
      return "experimental";
    case Implementation::Unknown:
      break;
  }
  return "unknown";
}

nlohmann::json revision_text(std::optional<std::uint64_t> revision) {
  return revision ? nlohmann::json(std::to_string(*revision)) : nlohmann::json(nullptr);
}

nlohmann::json revision_view(std::optional<std::uint64_t> revision) {
  return {{"revision", revision_text(revision)},
          {"revision_scope", "legacy_configuration"},
          {"role_ids", nullptr}};
}

}  // namespace

nlohmann::json fleet_summary(std::string_view process_incarnation,
                             std::optional<std::uint64_t> desired_revision,
                             std::optional<std::uint64_t> applied_revision) {
  nlohmann::json capabilities = nlohmann::json::array();
  for (const Capability& c : kCapabilities) {
    capabilities.push_back(
        {{"evidence_authority", "local_backend_projection"},
         {"hardware", "unknown"},
         {"id", c.id},
         {"implementation", implementation_word(c.implementation)},
         {"reason_codes", {c.reason, "hardware_not_probed", "runtime_admission_not_evaluated"}},
         {"runtime", "unknown"}});
  }
  nlohmann::json node = {
      {"applied", revision_view(applied_revision)},
      {"capabilities", std::move(capabilities)},
      {"deployment",
       {{"device_class", "unknown"}, {"environment", "unknown"}, {"location_context", "unknown"}}},
      {"desired", revision_view(desired_revision)},
      {"enrollment_state", "unpaired"},
      {"group_ids", nlohmann::json::array()},
      {"identity_scope", "local_process_only_not_enrolled"},
      {"identity_status", "unassigned"},
      {"label", "This node"},
      {"local_handle", "this_node"},
      {"node_id", nullptr},
      {"observation",
       {{"age_ms", 0},
        {"freshness", "fresh"},
        {"origin_node_id", nullptr},
        {"process_incarnation", process_incarnation},
        {"scope", "management_inventory"},
        {"sequence", nullptr},
        {"source", "local_api_projection"}}},
      {"observed", {{"role_ids", nullptr}}},
      {"process_incarnation", process_incarnation},
      {"site_id", nullptr}};
  nlohmann::json nodes = nlohmann::json::array();
  nodes.push_back(std::move(node));
  return {{"inventory_scope", "local_only"}, {"nodes", std::move(nodes)}, {"schema_version", 1}};
}

}  // namespace fleet
