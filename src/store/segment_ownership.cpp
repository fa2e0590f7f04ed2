// Readers of a segment's retention ownership and completion clock from parsed values; the clock
// identity answers with its own reader's errors.
#include "store/segment_ownership.hpp"

#include <nlohmann/json.hpp>

namespace store {

std::expected<std::optional<Ownership>, std::string> read_ownership(const nlohmann::json& value) {
  return common::read_json_value<std::optional<Ownership>>(value);
}

std::expected<std::optional<CompletionClock>, std::string> read_completion_clock(
    const nlohmann::json& value) {
  return common::read_json_value<std::optional<CompletionClock>>(value);
}

}  // namespace store
