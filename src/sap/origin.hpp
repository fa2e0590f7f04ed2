// The origin line ("o=") of an announced SDP session as the key the announcement listener keeps
// its sessions by: username, session id, network type, address type and unicast address, with
// the session version apart, so a new version of a session replaces the old one under the same
// key. Pure function of the line's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sap {

struct OriginKey {
  std::string key;  // the five fields joined by single spaces, the session id as its number
  std::uint64_t session_version = 0;

  bool operator==(const OriginKey&) const = default;
};

// The White_Space property of Unicode, by which SDP lines are trimmed and split into fields.
bool is_unicode_white_space(char32_t c);

// Nothing unless the line is "o=" followed by exactly six fields separated by white space (any
// Unicode white space): a username of at most 64 bytes, a session id and version that read as
// unsigned 64-bit decimals (one leading "+" allowed), network type "IN", address type "IP4" or
// "IP6" and an address of at most 255 bytes, every field ASCII.
std::optional<OriginKey> parse_origin_line(std::string_view line);

}  // namespace sap
