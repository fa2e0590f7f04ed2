// The archive PCM query of the fleet's media exchange as a value: which archived recordings a
// controller asks a node for, under which configuration revision. Value builders for the
// documents assembled as values (the preview page among them). Plain value; pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace fleet_sessions {

struct Query {
  std::string archive_request_id;
  std::string root_ref;
  std::uint64_t configuration_revision = 0;  // a decimal string on the wire
  std::vector<std::string> recording_refs;   // in the query's order

  bool operator==(const Query&) const = default;
};

nlohmann::json archive_query_to_value(const Query& query);
// Inserts "query" = archive_query_to_value(query) into the object value.
void put_query_value(nlohmann::json& object, const Query& query);

}  // namespace fleet_sessions
