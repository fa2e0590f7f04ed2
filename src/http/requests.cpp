// Name matching of the operator request records and the bookmark request's split. Only a body
// read from text can repeat a member; the repeat is refused, never resolved to one of the values.
#include "http/requests.hpp"

#include <fmt/format.h>

#include "store/tags.hpp"

namespace http {
namespace {

constexpr store::TaggedRecordTags kBookmarkRequestTags{"Request", "operation", kBookmarkOperations};
constexpr std::string_view kInexactJsonInteger = "identity exceeds exact JSON integer range";
constexpr std::uint64_t kMaxExactJsonInteger = (std::uint64_t{1} << 53) - 1;

// The names a bookmark operation's members are checked against; none for resolve.
std::span<const std::string_view> bookmark_members(BookmarkOperation operation) {
  switch (operation) {
    case BookmarkOperation::Search:
      return kBookmarkSearchMembers;
    case BookmarkOperation::Save:
      return kBookmarkSaveMembers;
    case BookmarkOperation::SaveClip:
      return kBookmarkSaveClipMembers;
    case BookmarkOperation::Preview:
      return kBookmarkPreviewMembers;
    case BookmarkOperation::Resolve:
      break;
  }
  return {};
}

}  // namespace

std::expected<std::size_t, std::string> match_member_name(std::span<const std::string_view> names,
                                                          std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  if (names.empty())
    return std::unexpected(fmt::format("unknown field `{}`, there are no fields", name));
  return std::unexpected(
      fmt::format("unknown field `{}`, expected {}", name, common::expected_names(names)));
}

std::expected<std::size_t, std::string> match_tag_value(std::span<const std::string_view> values,
                                                        std::string_view value) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] == value) return i;
  common::JsonNode at;
  return std::unexpected(common::unknown_variant(at, value, values).error().message);
}

common::ReadStatus check_member_names(const common::JsonNode& object,
                                      std::span<const std::string_view> names) {
  if (!object.is_object()) return {};
  // Linear in members times names; request records have at most 15 names.
  for (std::size_t m = 0; m < object.keys.size(); ++m) {
    if (!match_member_name(names, object.keys[m]))
      return common::detail::unknown_field(object, m, names);
    for (std::size_t earlier = 0; earlier < m; ++earlier)
      if (object.keys[earlier] == object.keys[m]) return common::detail::duplicate_field(object, m);
  }
  return {};
}

common::ReadStatus ExactJsonInteger::read(const common::JsonNode& n, std::uint64_t& out) {
  std::uint64_t value = 0;
  if (auto r = common::JsonCodec<std::uint64_t>::read(n, value); !r) return r;
  if (value > kMaxExactJsonInteger)
    return common::custom_error(std::string(kInexactJsonInteger), n);
  out = value;
  return {};
}

}  // namespace http

namespace common {

ReadStatus JsonCodec<http::BookmarkRequest>::read(const JsonNode& n, http::BookmarkRequest& out) {
  auto split = store::split_tagged_record(n, http::kBookmarkRequestTags);
  if (!split) return std::unexpected(std::move(split.error()));
  const auto operation = static_cast<http::BookmarkOperation>(split->kind);
  const auto names = http::bookmark_members(operation);
  if (operation != http::BookmarkOperation::Resolve) {
    if (auto r = http::check_member_names(split->body, names); !r) return r;
    if (split->body.is_array() && split->body.items.size() > names.size())
      return invalid_length(split->body.items.size(), "fewer elements in array", split->body);
  }
  out.operation = operation;
  out.body = std::move(split->body);
  return {};
}

void JsonCodec<http::BookmarkRequest>::write(JsonWriter& w, const http::BookmarkRequest& v) {
  if (v.body.is_array()) {
    w.begin_array();
    w.string(enum_word(v.operation));
    store::write_variant_body_elements(w, v.body);
    w.end_array();
    return;
  }
  w.begin_object();
  w.key("operation").string(enum_word(v.operation));
  store::write_variant_body_members(w, v.body);
  w.end_object();
}

}  // namespace common
