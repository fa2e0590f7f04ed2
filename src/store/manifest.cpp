// Readers of the segment manifest's nested records from parsed values. The reading rules and
// their texts are the shared record reader's; the tag of a span's source is split off first.
#include "store/manifest.hpp"

#include <nlohmann/json.hpp>

namespace store {

std::expected<std::vector<Gap>, std::string> read_gaps(const nlohmann::json& value) {
  return common::read_json_value<std::vector<Gap>>(value);
}

std::expected<OutputDefinition, std::string> read_output_definition(const nlohmann::json& value) {
  return common::read_json_value<OutputDefinition>(value);
}

std::expected<SourceKnowledge, std::string> read_source_knowledge(const nlohmann::json& value) {
  return common::read_json_value<SourceKnowledge>(value);
}

std::expected<SourceKnowledge::Unknown, common::JsonReadError> read_source_knowledge_unknown(
    const common::JsonNode& content) {
  return common::read_json_node<SourceKnowledge::Unknown>(content);
}

std::expected<SourceKnowledge::Ordered, common::JsonReadError> read_source_knowledge_ordered(
    const common::JsonNode& content) {
  return common::read_json_node<SourceKnowledge::Ordered>(content);
}

}  // namespace store
