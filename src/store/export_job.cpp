// Readers of the export job's request selection and plan intent from parsed values.
#include "store/export_job.hpp"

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

}  // namespace store
