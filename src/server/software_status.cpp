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

// A UTF-8 continuation byte is never the first byte of a character.
bool is_character_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

std::uint32_t parse_decimal_field(std::string_view text, std::size_t first, std::size_t end) {
  if (first > end || end > text.size() || !is_character_boundary(text, first) ||
      !is_character_boundary(text, end))
    return kDecimalFieldFailure;
  std::string_view field = text.substr(first, end - first);
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return kDecimalFieldFailure;
  std::uint32_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint32_t>(c - '0'), &value))
      return kDecimalFieldFailure;
  }
  return value;
}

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
