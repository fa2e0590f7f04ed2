// Small pure checks of AM824 output plans and identifiers: plan identifiers, 32-digit lower-case
// hexadecimal texts, membership of a value in a list, and the expansion of a packed channel
// range. They never fail; only the channel list allocates.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace rtc {

// 1 to 64 bytes of A-Z, a-z, 0-9, "-" or "_".
bool is_plan_identifier(std::string_view text);
// Exactly 32 bytes of 0-9 and a-f.
bool is_lower_hex_32(std::string_view text);
bool contains_value(std::uint64_t value, std::span<const std::uint64_t> values);
// A packed inclusive range: bit 0 "empty", bits 8-15 the first channel, bits 16-23 the last.
// The channels first..last; empty when the flag is set or last < first.
std::vector<std::uint8_t> expand_channel_range(std::uint32_t packed);

}  // namespace rtc
