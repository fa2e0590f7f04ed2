// Readers of the operator page records from parsed values; a row's source answers with the
// source reader's own errors.
#include "store/page_rows.hpp"

#include <nlohmann/json.hpp>

namespace store {

std::expected<common::DisplayLabel, std::string> read_display_label(const nlohmann::json& value) {
  return common::read_json_value<common::DisplayLabel>(value);
}

std::expected<std::optional<PageProgramme>, std::string> read_programme(
    const nlohmann::json& value) {
  return common::read_json_value<std::optional<PageProgramme>>(value);
}

std::expected<std::optional<SourceHeading>, std::string> read_source_heading(
    const nlohmann::json& value) {
  return common::read_json_value<std::optional<SourceHeading>>(value);
}

std::expected<std::optional<PageCursor>, std::string> read_page_cursor(
    const nlohmann::json& value) {
  return common::read_json_value<std::optional<PageCursor>>(value);
}

std::expected<std::vector<SourceRow>, std::string> read_source_rows(const nlohmann::json& value) {
  return common::read_json_value<std::vector<SourceRow>>(value);
}

}  // namespace store
