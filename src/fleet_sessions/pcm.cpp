// The value writer of a PCM source-read projection.
#include "fleet_sessions/pcm.hpp"

namespace fleet_sessions {

nlohmann::json projection_to_value(const Projection* projection) {
  if (!projection) return nullptr;
  const Projection& p = *projection;
  nlohmann::json value = nlohmann::json::object();
  value["schema_version"] = p.schema_version;
  value["context_digest"] = p.context_digest;
  value["request_digest"] = p.request_digest;
  value["source_ref"] = p.source_ref;
  value["configuration_revision"] = common::decimal_u64_string_value(p.configuration_revision);
  value["operation_configuration_sha256"] = p.operation_configuration_sha256;
  value["current_source_definition_sha256"] = p.current_source_definition_sha256;
  value["selected_subset_only"] = p.selected_subset_only;
  value["historical_configuration_proven"] = p.historical_configuration_proven;
  export_jobs::members_to_value(value, p.members);
  return value;
}

}  // namespace fleet_sessions
