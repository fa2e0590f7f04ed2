// Cleaning of source and programme labels before the browser shows them: invisible and control
// characters dropped, whitespace trimmed, cut to 96 characters, and anything that reads like an
// address, a locator or a path replaced by the caller's fallback. Input is UTF-8; a byte that
// is not part of a well-formed sequence counts as U+FFFD, and every text given back is valid
// UTF-8. Stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace common {

// As records carry it: {"text":...,"redacted":...,"truncated":...}, or the array of the three.
// A reader takes any text; its shape is settled where labels are made.
struct DisplayLabel {
  std::string text;
  bool redacted = false;   // the shown text differs from the input
  bool truncated = false;  // the cleaned label was longer than 96 characters and was cut

  bool operator==(const DisplayLabel&) const = default;
};

// Labels of this many bytes or more are not examined: the fallback is shown.
inline constexpr std::size_t kDisplayLabelMaxInputBytes = 4097;
// Characters (Unicode scalar values) kept of a cleaned label.
inline constexpr std::size_t kDisplayLabelMaxChars = 96;

DisplayLabel sanitize_display_label(std::string_view label, std::string_view fallback);

// True when the text reads like an address ("@"), a locator ("://", a known scheme followed
// by ":"), an absolute or home-relative path, or a drive-letter path.
bool looks_like_locator(std::string_view text);

// True when the text holds a character below U+0020 or from U+007F to U+009F.
bool has_control_chars(std::string_view text);

// The first n characters (Unicode scalar values) of the text; the whole text when shorter.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace common

template <>
struct common::RecordSchema<common::DisplayLabel> {
  static constexpr std::string_view name = "DisplayLabel";
  static constexpr auto fields =
      std::make_tuple(common::field<&common::DisplayLabel::text>("text"),
                      common::field<&common::DisplayLabel::redacted>("redacted"),
                      common::field<&common::DisplayLabel::truncated>("truncated"));
};
