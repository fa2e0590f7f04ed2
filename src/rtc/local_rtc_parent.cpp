// The LegFacts reader. Counters travel as canonical decimal strings: a bare JSON number is
// refused, so a report cannot lose precision on its way through a JavaScript client.
#include "rtc/local_rtc_parent.hpp"

namespace rtc {

std::expected<LegFacts, std::string> read_leg_facts(std::string_view text) {
  return common::read_json_text<LegFacts>(text);
}

std::expected<LegFacts, common::JsonReadError> read_leg_facts_node(const common::JsonNode& node) {
  return common::read_json_node<LegFacts>(node);
}

std::optional<std::size_t> leg_facts_field(std::string_view name) {
  for (std::size_t i = 0; i < kLegFactsFields.size(); ++i)
    if (kLegFactsFields[i] == name) return i;
  return std::nullopt;
}

std::expected<LegAvailability, common::JsonReadError> read_leg_availability(
    const common::JsonNode& node) {
  return common::read_json_node<LegAvailability>(node);
}

std::expected<LegState, common::JsonReadError> read_leg_state(const common::JsonNode& node) {
  return common::read_json_node<LegState>(node);
}

}  // namespace rtc
