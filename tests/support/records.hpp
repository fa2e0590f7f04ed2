// Reading records in tests as the stored documents read them: the text is parsed into a value
// tree first (a repeated key keeps its last value, members come in byte order), then read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/record.hpp"

namespace test_support {

template <class T>
std::expected<T, std::string> read_value_text(std::string_view text) {
  return common::read_json_value<T>(nlohmann::json::parse(text));
}

// The refusal of a read that must fail; "(read)" when it did not.
template <class T>
std::string value_text_error(std::string_view text) {
  auto read = read_value_text<T>(text);
  return read ? std::string("(read)") : read.error();
}

// The refusal of a read from JSON text itself (repeated keys reach the reader), without the
// position suffix.
template <class T>
std::string text_error(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return node.error();
  auto read = common::read_json_node<T>(*node);
  return read ? std::string("(read)") : read.error().message;
}

// Compact text in declaration order.
template <class T>
std::string compact(const T& value) {
  return common::write_json_text(value);
}

}  // namespace test_support
