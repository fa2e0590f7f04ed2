// Audio I/O stored records. The strict record reader supplies every refusal text.
#include "audio_io/saved.hpp"

#include <nlohmann/json.hpp>

namespace audio_io {
namespace {

constexpr std::string_view kDeviceIdentityExpected = "a map";

}  // namespace

std::expected<Saved, std::string> read_saved(std::string_view text) {
  return common::read_json_text<Saved>(text);
}

std::expected<Direction, std::string> read_direction(std::string_view text) {
  return common::read_json_text<Direction>(text);
}

std::expected<IdentifierKind, std::string> read_identifier_kind(std::string_view name) {
  common::JsonNode word;
  word.kind = common::JsonKind::String;
  word.text = std::string(name);
  std::size_t index = 0;
  const auto& words = common::EnumWords<IdentifierKind>::words;
  if (auto r = common::read_enum_word(word, common::EnumWords<IdentifierKind>::name, words, index);
      !r)
    return std::unexpected(std::move(r.error().message));
  return static_cast<IdentifierKind>(index);
}

std::expected<std::map<IdentifierKind, nlohmann::json>, std::string> read_device_identity(
    std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  if (!node->is_object())
    return std::unexpected(common::json_text_error(
        text, common::invalid_type(*node, kDeviceIdentityExpected).error()));
  std::map<IdentifierKind, nlohmann::json> identity;
  for (std::size_t i = 0; i < node->keys.size(); ++i) {
    auto kind = read_identifier_kind(node->keys[i]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (!identity.emplace(*kind, common::json_value_from_node(node->items[i])).second)
      return std::unexpected("duplicate field `" + node->keys[i] + "`");
  }
  return identity;
}

}  // namespace audio_io
