// The shared texts of record reading: invalid type / value / length, unknown and missing
// keys, enumerations, and the built-in member forms.
#include "common/record.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace common {

std::size_t error_offset(const JsonNode& node) {
  // Containers are reported where they begin, scalars where they end.
  if ((node.is_object() || node.is_array()) && node.start != kNoOffset) return node.start + 1;
  return node.end;
}

std::unexpected<JsonReadError> invalid_type(const JsonNode& found, std::string_view expected) {
  return std::unexpected(JsonReadError{
      fmt::format("invalid type: {}, expected {}", describe_json_found(found), expected),
      error_offset(found)});
}

std::unexpected<JsonReadError> invalid_value(const JsonNode& found, std::string_view expected) {
  return std::unexpected(JsonReadError{
      fmt::format("invalid value: {}, expected {}", describe_json_found(found), expected),
      error_offset(found)});
}

std::unexpected<JsonReadError> invalid_length(std::size_t n, std::string_view expected,
                                              const JsonNode& at) {
  return std::unexpected(
      JsonReadError{fmt::format("invalid length {}, expected {}", n, expected), at.end});
}

std::unexpected<JsonReadError> custom_error(std::string message, const JsonNode& at) {
  return std::unexpected(JsonReadError{std::move(message), at.end});
}

std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.append(", ");
        out.append(fmt::format("`{}`", names[i]));
      }
      return out;
    }
  }
}

std::unexpected<JsonReadError> unknown_variant(const JsonNode& at, std::string_view word,
                                               std::span<const std::string_view> words) {
  if (words.empty())
    return std::unexpected(JsonReadError{
        fmt::format("unknown variant `{}`, there are no variants", word), at.end});
  return std::unexpected(JsonReadError{
      fmt::format("unknown variant `{}`, expected {}", word, expected_names(words)), at.end});
}

std::string expectation_text(RecordForm form, std::string_view name) {
  switch (form) {
    case RecordForm::Struct: return fmt::format("struct {}", name);
    case RecordForm::StructVariant: return fmt::format("struct variant {}", name);
    case RecordForm::InternallyTagged: return fmt::format("internally tagged enum {}", name);
    case RecordForm::AdjacentlyTagged: return fmt::format("adjacently tagged enum {}", name);
  }
  return std::string(name);
}

std::string expectation_with_count(RecordForm form, std::string_view name, std::size_t count) {
  return fmt::format("{} with {} element{}", expectation_text(form, name), count,
                     count == 1 ? "" : "s");
}

namespace detail {

ReadStatus unknown_field(const JsonNode& object, std::size_t member_index,
                         std::span<const std::string_view> keys) {
  const std::string& key = object.keys[member_index];
  std::size_t at = object.key_ends[member_index];
  if (keys.empty())
    return std::unexpected(
        JsonReadError{fmt::format("unknown field `{}`, there are no fields", key), at});
  return std::unexpected(JsonReadError{
      fmt::format("unknown field `{}`, expected {}", key, expected_names(keys)), at});
}

ReadStatus duplicate_field(const JsonNode& object, std::size_t member_index) {
  return std::unexpected(JsonReadError{
      fmt::format("duplicate field `{}`", object.keys[member_index]), object.key_ends[member_index]});
}

ReadStatus missing_field(const JsonNode& object, std::string_view key) {
  return std::unexpected(JsonReadError{fmt::format("missing field `{}`", key), object.end});
}

ReadStatus read_integer(const JsonNode& n, std::int64_t min, std::uint64_t max,
                        std::string_view name, std::int64_t& signed_out,
                        std::uint64_t& unsigned_out) {
  if (n.kind == JsonKind::Unsigned) {
    if (n.unsigned_value > max) return invalid_value(n, name);
    unsigned_out = n.unsigned_value;
    return {};
  }
  if (n.kind == JsonKind::Signed) {
    if (n.signed_value < min) return invalid_value(n, name);
    signed_out = n.signed_value;
    return {};
  }
  return invalid_type(n, name);
}

}  // namespace detail

ReadStatus JsonCodec<bool>::read(const JsonNode& n, bool& out) {
  if (n.kind != JsonKind::Bool) return invalid_type(n, "a boolean");
  out = n.boolean;
  return {};
}

ReadStatus JsonCodec<std::string>::read(const JsonNode& n, std::string& out) {
  if (n.kind != JsonKind::String) return invalid_type(n, "a string");
  out = n.text;
  return {};
}

ReadStatus JsonCodec<double>::read(const JsonNode& n, double& out) {
  switch (n.kind) {
    case JsonKind::Float: out = n.float_value; return {};
    case JsonKind::Signed: out = static_cast<double>(n.signed_value); return {};
    case JsonKind::Unsigned: out = static_cast<double>(n.unsigned_value); return {};
    default: return invalid_type(n, "f64");
  }
}

ReadStatus JsonCodec<nlohmann::json>::read(const JsonNode& n, nlohmann::json& out) {
  out = json_value_from_node(n);
  return {};
}

ReadStatus read_enum_word(const JsonNode& n, std::string_view enum_name,
                          std::span<const std::string_view> words, std::size_t& index) {
  if (!n.is_string()) return invalid_type(n, fmt::format("enum {}", enum_name));
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == n.text) {
      index = i;
      return {};
    }
  }
  return unknown_variant(n, n.text, words);
}

ReadStatus read_externally_tagged(const JsonNode& n, std::string_view enum_name,
                                  std::span<const std::string_view> words, std::size_t& index,
                                  const JsonNode*& content) {
  if (n.is_string()) {
    content = nullptr;
    return read_enum_word(n, enum_name, words, index);
  }
  if (!n.is_object()) return invalid_type(n, "string or map");
  if (n.keys.size() != 1) return invalid_value(n, "map with a single key");
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == n.keys[0]) {
      index = i;
      content = &n.items[0];
      return {};
    }
  }
  JsonNode at;
  at.end = n.key_ends[0];
  return unknown_variant(at, n.keys[0], words);
}

std::string json_text_error(std::string_view text, const JsonReadError& e) {
  if (e.offset == kNoOffset) return e.message;
  return fmt::format("{} {}", e.message, json_position_suffix(text, e.offset));
}

}  // namespace common
