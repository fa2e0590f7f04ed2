// The recorder's detached packet path: the packets of a source written outside the shared
// writer loop, each output under its own batch authority, with the source's original quota owner
// carried from packet to packet. So far its fixed refusal texts.
#pragma once

#include <string>
#include <string_view>

namespace logger {

inline constexpr std::string_view kQuotaOwnerAbsentAfterOutput =
    "original quota owner absent after output";

// The refusal of the output step when, after a packet's output completed, the path no longer
// holds the original quota owner it must continue with. An owned copy of the text.
std::string quota_owner_absent_after_output();

}  // namespace logger
