// Archive PCM query values.
#include "fleet_sessions/media.hpp"

#include <nlohmann/json.hpp>

#include "common/counters.hpp"

namespace fleet_sessions {

nlohmann::json archive_query_to_value(const Query& query) {
  return {
      {"archive_request_id", query.archive_request_id},
      {"root_ref", query.root_ref},
      {"configuration_revision", common::decimal_u64_string_value(query.configuration_revision)},
      {"recording_refs", query.recording_refs}};
}

void put_query_value(nlohmann::json& object, const Query& query) {
  object["query"] = archive_query_to_value(query);
}

}  // namespace fleet_sessions
