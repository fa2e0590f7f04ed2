// The software status writer. A value tree keeps its members sorted by bytes, which is exactly
// the order the document promises to its readers.
#include "server/software_status.hpp"

#include <nlohmann/json.hpp>

namespace server {

namespace {

template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json write_software_status(const SoftwareStatus& status) {
  nlohmann::json installed{{"version", status.version},
                           {"source_commit", status.source_commit},
                           {"platform", status.platform},
                           {"arch", status.arch}};
  nlohmann::json outcome = status.check_outcome
                               ? nlohmann::json(outcome_word(*status.check_outcome))
                               : nlohmann::json(nullptr);
  return nlohmann::json{
      {"schema_version", status.schema_version},
      {"installed", std::move(installed)},
      {"check_policy", status.check_policy},
      {"automatic_install", status.automatic_install},
      {"check_state", state_word(status.check_state)},
      {"check_outcome", std::move(outcome)},
      {"check_started_at_unix_ms", optional_value(status.check_started_at_unix_ms)},
      {"checked_at_unix_ms", optional_value(status.checked_at_unix_ms)},
      {"last_success_at_unix_ms", optional_value(status.last_success_at_unix_ms)},
      {"stale_after_ms", status.stale_after_ms},
      {"stale", status.stale},
      {"published_version", optional_value(status.published_version)},
      {"compatibility", compatibility_word(status.compatibility)},
      {"application_relation", relation_word(status.application_relation)},
  };
}

nlohmann::json software_status_document(UpdateCheckState& state) {
  return write_software_status(software_status_snapshot(state));
}

}  // namespace server
