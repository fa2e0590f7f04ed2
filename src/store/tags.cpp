// Tag reading for the stored documents. The expectation texts are the ones a parsed-value
// enumeration reader gives, so that errors read the same wherever a document was parsed.
#include "store/tags.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace store {

namespace {

constexpr std::string_view kExpectedUnit = "unit";
constexpr std::string_view kExpectedVariantIdentifier = "variant identifier";

common::ReadStatus match_tag(const common::JsonNode& at, std::string_view text,
                             std::span<const std::string_view> tags, std::size_t& index) {
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == text) {
      index = i;
      return {};
    }
  }
  return common::unknown_variant(at, text, tags);
}

}  // namespace

common::ReadStatus read_tag_index(const common::JsonNode& n, std::span<const std::string_view> tags,
                                  std::size_t& index) {
  const common::JsonNode* content = nullptr;
  std::size_t found = 0;
  auto r = common::read_externally_tagged(n, "", tags, found, content);
  if (!r) return r;
  if (content && !content->is_null()) return common::invalid_type(*content, kExpectedUnit);
  index = found;
  return {};
}

std::expected<std::size_t, common::JsonReadError> read_tag_text(
    const common::JsonNode& tag, std::span<const std::string_view> tags) {
  if (!tag.is_string()) return common::invalid_type(tag, kExpectedVariantIdentifier);
  std::size_t index = 0;
  auto r = match_tag(tag, tag.text, tags, index);
  if (!r) return std::unexpected(std::move(r.error()));
  return index;
}

std::expected<TaggedBody, common::JsonReadError> split_tagged_record(const common::JsonNode& n,
                                                                     const TaggedRecordTags& tags) {
  TaggedBody out;
  if (n.is_object()) {
    std::size_t tag_at = n.keys.size();
    for (std::size_t i = 0; i < n.keys.size(); ++i) {
      if (n.keys[i] != tags.tag_key) continue;
      // Only a document read from text can hold the tag twice; the second is never ignored.
      if (tag_at != n.keys.size())
        return std::unexpected(std::move(common::detail::duplicate_field(n, i).error()));
      tag_at = i;
    }
    if (tag_at == n.keys.size())
      return std::unexpected(
          common::JsonReadError{fmt::format("missing field `{}`", tags.tag_key), n.end});
    auto kind = read_tag_text(n.items[tag_at], tags.tags);
    if (!kind) return std::unexpected(std::move(kind.error()));
    out.kind = *kind;
    out.body.kind = common::JsonKind::Object;
    out.body.start = n.start;
    out.body.end = n.end;
    for (std::size_t i = 0; i < n.keys.size(); ++i) {
      if (i == tag_at) continue;
      out.body.keys.push_back(n.keys[i]);
      out.body.items.push_back(n.items[i]);
      out.body.key_ends.push_back(n.key_ends[i]);
    }
    return out;
  }
  if (n.is_array()) {
    if (n.items.empty())
      return std::unexpected(
          common::JsonReadError{fmt::format("missing field `{}`", tags.tag_key), n.end});
    auto kind = read_tag_text(n.items[0], tags.tags);
    if (!kind) return std::unexpected(std::move(kind.error()));
    out.kind = *kind;
    out.body.kind = common::JsonKind::Array;
    out.body.start = n.start;
    out.body.end = n.end;
    out.body.items.assign(n.items.begin() + 1, n.items.end());
    return out;
  }
  return common::invalid_type(
      n, common::expectation_text(common::RecordForm::InternallyTagged, tags.record));
}

void write_held_record(common::JsonWriter& w, const HeldRecord& record) {
  w.value(common::json_value_from_node(record.value));
}

void write_variant_body_members(common::JsonWriter& w, const common::JsonNode& members) {
  for (std::size_t i = 0; i < members.keys.size(); ++i)
    w.key(members.keys[i]).value(common::json_value_from_node(members.items[i]));
}

void write_variant_body_elements(common::JsonWriter& w, const common::JsonNode& members) {
  for (const common::JsonNode& item : members.items) w.value(common::json_value_from_node(item));
}

std::optional<std::size_t> match_fault_key(std::string_view key) {
  for (std::size_t i = 0; i < kFaultKeys.size(); ++i)
    if (kFaultKeys[i] == key) return i;
  return std::nullopt;
}

std::expected<std::size_t, std::string> match_endpoint_key(std::string_view key) {
  for (std::size_t i = 0; i < kEndpointKeys.size(); ++i)
    if (kEndpointKeys[i] == key) return i;
  return std::unexpected(
      fmt::format("unknown field `{}`, expected {}", key, common::expected_names(kEndpointKeys)));
}

}  // namespace store

void common::JsonCodec<store::VariantBody>::write(JsonWriter& w, const store::VariantBody& v) {
  w.value(json_value_from_node(v.members));
}
