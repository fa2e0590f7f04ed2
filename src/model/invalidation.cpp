// Strict readers of the schedule invalidation and the cloud-setup request's member names.
#include "model/invalidation.hpp"

#include <fmt/format.h>

namespace model {

std::expected<std::optional<Invalidation>, common::JsonReadError> read_invalidation(
    const common::JsonNode& value) {
  if (value.is_null()) return std::optional<Invalidation>{};
  auto invalidation = common::read_json_node<Invalidation>(value);
  if (!invalidation) return std::unexpected(std::move(invalidation.error()));
  return std::optional<Invalidation>(std::move(*invalidation));
}

std::expected<std::optional<Invalidation>, std::string> read_invalidation_text(
    std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  auto invalidation = read_invalidation(*node);
  if (!invalidation) return std::unexpected(common::json_text_error(text, invalidation.error()));
  return std::move(*invalidation);
}

std::expected<InvalidationReason, common::JsonReadError> read_invalidation_reason(
    const common::JsonNode& value) {
  return common::read_json_node<InvalidationReason>(value);
}

std::expected<InvalidationReason, std::string> match_invalidation_reason(std::string_view word) {
  if (auto reason = common::enum_from_word<InvalidationReason>(word)) return *reason;
  return std::unexpected(
      common::unknown_variant({}, word, common::EnumWords<InvalidationReason>::words)
          .error()
          .message);
}

std::expected<std::size_t, std::string> match_setup_request_field(std::string_view name) {
  for (std::size_t i = 0; i < kSetupRequestFields.size(); ++i)
    if (kSetupRequestFields[i] == name) return i;
  return std::unexpected(fmt::format("unknown field `{}`, expected {}", name,
                                     common::expected_names(kSetupRequestFields)));
}

}  // namespace model
