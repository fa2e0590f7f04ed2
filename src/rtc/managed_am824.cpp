// AM824 plan checks: byte-wise, no locale.
#include "rtc/managed_am824.hpp"

#include <algorithm>

namespace rtc {

bool is_plan_identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool is_lower_hex_32(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool contains_value(std::uint64_t value, std::span<const std::uint64_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::vector<std::uint8_t> expand_channel_range(std::uint32_t packed) {
  const std::uint32_t first = (packed >> 8) & 0xFF, last = (packed >> 16) & 0xFF;
  std::vector<std::uint8_t> out;
  if ((packed & 1) != 0 || last < first) return out;
  out.reserve(last - first + 1);
  for (std::uint32_t c = first; c <= last; ++c) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

}  // namespace rtc
