// Layout and standard members of output observations.
#include "logger/output_observations.hpp"

#include <nlohmann/json.hpp>

namespace logger {

std::string_view layout_name(common::ChannelLayout layout) {
  return common::enum_word(layout);
}

void write_layout_field(nlohmann::json& object, common::ChannelLayout layout) {
  object["layout"] = layout_name(layout);
}

void write_standard_field(nlohmann::json& object, std::uint8_t standard) {
  object["standard"] = standard == 0 ? "bs1770" : standard == 1 ? "ebu_r128_live" : "atsc_a85";
}

}  // namespace logger
