// Origin line keys. Fields are split on runs of Unicode white space, so a no-break space or a
// line separator between two fields separates them as a space does; every field must then be
// ASCII, which a line that is not UTF-8 never is.
#include "sap/origin.hpp"

#include <vector>

#include "common/counters.hpp"
#include "common/utf8.hpp"

namespace sap {
namespace {

constexpr std::size_t kOriginFields = 6;
constexpr std::size_t kMaxOriginUsernameBytes = 64;
constexpr std::size_t kMaxOriginAddressBytes = 255;

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The fields, or nothing when the text is not UTF-8 or has more than six of them.
std::optional<std::vector<std::string_view>> origin_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t field_start = 0;
  bool in_field = false;
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Decoded d = common::decode_utf8_at(text, at);
    if (!d.ok()) return std::nullopt;
    if (is_unicode_white_space(d.code_point)) {
      if (in_field) fields.push_back(text.substr(field_start, at - field_start));
      in_field = false;
    } else if (!in_field) {
      if (fields.size() == kOriginFields) return std::nullopt;
      field_start = at;
      in_field = true;
    }
    at += d.length;
  }
  if (in_field) fields.push_back(text.substr(field_start));
  return fields;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::optional<OriginKey> parse_origin_line(std::string_view line) {
  if (line.size() < 2 || !line.starts_with("o=")) return std::nullopt;
  const auto fields = origin_fields(line.substr(2));
  if (!fields || fields->size() != kOriginFields) return std::nullopt;
  const std::string_view username = (*fields)[0];
  const std::string_view network = (*fields)[3];
  const std::string_view address_type = (*fields)[4];
  const std::string_view address = (*fields)[5];
  if (username.size() > kMaxOriginUsernameBytes || network != "IN" ||
      (address_type != "IP4" && address_type != "IP6") || address.size() > kMaxOriginAddressBytes)
    return std::nullopt;
  for (std::string_view field : *fields) {
    if (!is_ascii(field)) return std::nullopt;
  }
  const auto session_id = common::parse_u64_decimal((*fields)[1]);
  const auto version = common::parse_u64_decimal((*fields)[2]);
  if (!session_id || !version) return std::nullopt;
  OriginKey out;
  out.key.reserve(line.size());
  out.key.append(username).append(" ").append(std::to_string(*session_id)).append(" ");
  out.key.append(network).append(" ").append(address_type).append(" ").append(address);
  out.session_version = *version;
  return out;
}

}  // namespace sap
