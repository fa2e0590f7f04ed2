// The member and layout matchers of records that embed a programme and are first read into a
// generic JSON value (an alarm target's programme scope, for one): a member name to its index,
// a layout name to its layout, and a buffered layout value (a name, or a one-member object whose
// key names the layout and whose value is null). The refusals read like the strict record
// reader's own. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/programme.hpp"
#include "common/record.hpp"

namespace common {

// "programme_id" 0, "label" 1, "channels" 2, "layout" 3; any other name is an unknown field.
inline std::expected<std::size_t, std::string> match_programme_field(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kFields{"programme_id", "label", "channels",
                                                           "layout"};
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i] == name) return i;
  return std::unexpected(
      fmt::format("unknown field `{}`, expected {}", name, expected_names(kFields)));
}

// One of the seven layout names; any other is an unknown variant listing them.
inline std::expected<ChannelLayout, std::string> match_channel_layout_text(std::string_view text) {
  if (auto layout = enum_from_word<ChannelLayout>(text)) return *layout;
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text,
                                     expected_names(EnumWords<ChannelLayout>::words)));
}

// A layout read from a value tree by the same rules as from text.
inline std::expected<ChannelLayout, std::string> read_channel_layout_buffered(
    const nlohmann::json& value) {
  const JsonNode node = json_node_from_value(value);
  ChannelLayout layout = ChannelLayout::Mono;
  if (auto r = JsonCodec<ChannelLayout>::read(node, layout); !r)
    return std::unexpected(r.error().message);
  return layout;
}

}  // namespace common
