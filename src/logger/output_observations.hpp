// The layout and standard members of the recorder's output observations, shared with the
// quality documents: a layout by its wire name, a loudness standard by its word. Pure.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/programme.hpp"

namespace logger {

// The layout's wire name ("mono" ... "surround71").
std::string_view layout_name(common::ChannelLayout layout);
// object["layout"] = the layout's name.
void write_layout_field(nlohmann::json& object, common::ChannelLayout layout);
// object["standard"]: 0 "bs1770", 1 "ebu_r128_live", any other value "atsc_a85".
void write_standard_field(nlohmann::json& object, std::uint8_t standard);

}  // namespace logger
