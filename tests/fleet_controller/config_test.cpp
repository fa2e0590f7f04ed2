// The fleet configuration's JSON value form.
#include "fleet_controller/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace fleet_controller {
namespace {

const std::string kFleet = "0123456789abcdef0123456789abcdef";
const std::string kNode = "11111111111111111111111111111111";
const std::string kSite = "22222222222222222222222222222222";

TEST(FleetConfigValue, EmptyCollectionsAreEmptyArrays) {
  Config config{1, kFleet, "My fleet", {}, {}, {}, {}, {}, {15}};
  auto value = config_to_value(config);
  ASSERT_TRUE(value);
  EXPECT_EQ(common::dump_json_value(*value),
            R"({"connections":[],"fleet_id":"0123456789abcdef0123456789abcdef",)"
            R"("label":"My fleet","nodes":[],"revoked_node_ids":[],"role_assignments":[],)"
            R"("schema_version":1,"settings":{"observation_interval_seconds":15},"sites":[]})");
}

TEST(FleetConfigValue, EveryRecordAndANodeWithoutASite) {
  Config config;
  config.schema_version = 1;
  config.fleet_id = kFleet;
  config.label = " Studio \"B\" ";
  config.sites = {{kSite, "North"}};
  config.nodes = {{kNode, "Rack 1", kSite}, {std::string(32, '3'), "Spare", std::nullopt}};
  config.role_assignments = {{kNode, {"recorder_logger", "monitor_analyzer"}}};
  config.connections = {{std::string(32, '4'), kNode, "wireguard", "wg-main", "management_api"}};
  config.revoked_node_ids = {std::string(32, '5'), std::string(32, '6')};
  config.settings.observation_interval_seconds = 300;
  auto value = config_to_value(config);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["nodes"][1]["site_id"], nullptr);
  EXPECT_EQ((*value)["nodes"][0]["site_id"], kSite);
  EXPECT_EQ((*value)["role_assignments"][0]["role_ids"],
            nlohmann::json({"recorder_logger", "monitor_analyzer"}));  // list order kept
  EXPECT_EQ((*value)["revoked_node_ids"][1], std::string(32, '6'));
  EXPECT_EQ(common::dump_json_value((*value)["connections"][0]),
            R"({"connection_id":"44444444444444444444444444444444","endpoint_ref":"wg-main",)"
            R"("node_id":"11111111111111111111111111111111","provider":"wireguard",)"
            R"("service_scope":"management_api"})");
  EXPECT_EQ((*value)["label"], " Studio \"B\" ");
  // The value reads back as the same record.
  EXPECT_EQ(common::read_json_value<Config>(*value), config);

  nlohmann::json object = nlohmann::json::object();
  settings_member(object, config.settings);
  EXPECT_EQ(common::dump_json_value(object),
            R"({"settings":{"observation_interval_seconds":300}})");
}

}  // namespace
}  // namespace fleet_controller
