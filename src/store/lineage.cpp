// Readers of a segment's source lineage from parsed values. The texts are the shared record
// reader's and the frame coordinate's; the nested output definition and source knowledge answer
// with their own readers' errors.
#include "store/lineage.hpp"

#include <nlohmann/json.hpp>

namespace store {

std::expected<std::optional<Evidence>, std::string> read_evidence(const nlohmann::json& value) {
  return common::read_json_value<std::optional<Evidence>>(value);
}

std::expected<std::vector<Span>, std::string> read_span_list(const nlohmann::json& value) {
  return common::read_json_value<std::vector<Span>>(value);
}

std::expected<std::optional<UnknownTail>, std::string> read_unknown_tail(
    const nlohmann::json& value) {
  return common::read_json_value<std::optional<UnknownTail>>(value);
}

std::expected<std::uint64_t, std::string> read_frame_coordinate(const nlohmann::json& value) {
  common::JsonNode node = common::json_node_from_value(value);
  std::uint64_t out = 0;
  if (auto r = common::FrameCoordinate::read(node, out); !r)
    return std::unexpected(std::move(r.error().message));
  return out;
}

}  // namespace store
