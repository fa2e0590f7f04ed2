// Readers of the export job's records from parsed values.
#include "store/export_job.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace store {

std::expected<ExportRequest, std::string> read_export_request(const nlohmann::json& value) {
  return common::read_json_value<ExportRequest>(value);
}

std::expected<Intent, std::string> read_intent(const nlohmann::json& value) {
  return common::read_json_value<Intent>(value);
}

std::expected<std::vector<std::string>, std::string> read_segment_ids(const nlohmann::json& value) {
  return common::read_json_value<std::vector<std::string>>(value);
}

std::expected<std::vector<JobSource>, std::string> read_job_sources(const nlohmann::json& value) {
  return common::read_json_value<std::vector<JobSource>>(value);
}

std::expected<std::optional<Lease>, std::string> read_lease(const nlohmann::json& value) {
  return common::read_json_value<std::optional<Lease>>(value);
}

std::expected<std::size_t, std::string> match_lease_field(std::string_view key) {
  for (std::size_t i = 0; i < kLeaseFields.size(); ++i)
    if (kLeaseFields[i] == key) return i;
  return std::unexpected(
      fmt::format("unknown field `{}`, expected {}", key, common::expected_names(kLeaseFields)));
}

std::expected<std::optional<JobHold>, std::string> read_job_hold(const nlohmann::json& value) {
  return common::read_json_value<std::optional<JobHold>>(value);
}

std::expected<ContentIdentity, std::string> read_bytes_digest_record(const nlohmann::json& value) {
  return common::read_json_value<ContentIdentity>(value);
}

}  // namespace store
