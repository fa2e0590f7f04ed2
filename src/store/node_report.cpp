// Readers of the node report records from parsed values. The strict contract is the shared
// record reader's closed form with every key required (nullable keys too).
#include "store/node_report.hpp"

#include <nlohmann/json.hpp>

#include "config/status.hpp"

namespace store {

std::expected<Ptp, std::string> read_ptp(const nlohmann::json& value) {
  return common::read_json_value<Ptp>(value);
}

std::expected<Storage, std::string> read_storage(const nlohmann::json& value) {
  return common::read_json_value<Storage>(value);
}

std::expected<Alarm, std::string> read_alarm(const nlohmann::json& value) {
  return common::read_json_value<Alarm>(value);
}

std::expected<Source, std::string> read_source(const nlohmann::json& value) {
  return common::read_json_value<Source>(value);
}

std::expected<std::vector<Alarm>, std::string> read_alarms(const nlohmann::json& value) {
  return common::read_json_value<std::vector<Alarm>>(value);
}

std::expected<std::vector<Source>, std::string> read_sources(const nlohmann::json& value) {
  return common::read_json_value<std::vector<Source>>(value);
}

std::expected<common::Configuration, std::string> read_configuration_status(
    const nlohmann::json& value) {
  auto read = config::read_configuration_status_v2(common::json_node_from_value(value));
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<std::optional<Totals>, std::string> read_monitoring_totals(
    const nlohmann::json& value) {
  return common::read_json_value<std::optional<Totals>>(value);
}

std::expected<NodeConfig, std::string> read_node_config(const nlohmann::json& value) {
  return common::read_json_value<NodeConfig>(value);
}

}  // namespace store
