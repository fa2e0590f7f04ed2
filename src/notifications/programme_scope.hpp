// The member matcher of an alarm target's programme scope, which names a programme by
// "programme_id", "channels" and "layout" only. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/record.hpp"

namespace notifications {

// "programme_id" 0, "channels" 1, "layout" 2; any other name is an unknown field.
inline std::expected<std::size_t, std::string> match_programme_scope_field(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kFields{"programme_id", "channels", "layout"};
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i] == name) return i;
  return std::unexpected(
      fmt::format("unknown field `{}`, expected {}", name, common::expected_names(kFields)));
}

}  // namespace notifications
