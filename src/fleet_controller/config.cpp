// The value form of the fleet configuration: the record's own writer, read back as a value, so
// the value and any compact text agree member for member.
#include "fleet_controller/config.hpp"

#include <nlohmann/json.hpp>

namespace fleet_controller {

common::IoResult<nlohmann::json> config_to_value(const Config& config) {
  std::string text;
  common::StringSink sink(text);
  if (auto written = common::write_json(sink, config); !written)
    return std::unexpected(std::move(written.error()));
  return *common::parse_json_value(text);  // our own text always parses
}

void settings_member(nlohmann::json& object, const Settings& settings) {
  object["settings"] = common::to_json_value(settings);
}

}  // namespace fleet_controller
