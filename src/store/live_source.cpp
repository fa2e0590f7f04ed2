// Reading a live-source snapshot outcome from a parsed value. The one text of this module's own is
// the expectation of a variant body given more than its one element.
#include "store/live_source.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace store {
namespace {

constexpr std::string_view kSingleElementExpected = "1 element in sequence";
constexpr std::array<std::string_view, 1> kReasonVariantKeys{"reason"};

}  // namespace

common::ReadStatus check_single_member_body(const common::JsonNode& body) {
  if (body.is_array() && body.items.size() > 1)
    return common::invalid_length(body.items.size(), kSingleElementExpected, body);
  return {};
}

std::expected<LiveSourceOutcome, std::string> read_live_source_outcome(
    const nlohmann::json& value) {
  return common::read_json_value<LiveSourceOutcome>(value);
}

std::expected<std::size_t, std::string> read_reason_variant(std::string_view key) {
  if (key == kReasonVariantKeys[0]) return 0;
  return std::unexpected(fmt::format("unknown field `{}`, expected {}", key,
                                     common::expected_names(kReasonVariantKeys)));
}

}  // namespace store
