#include "fleet/summary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace {

TEST(FleetSummary, LocalInventoryOfOneNode) {
  const std::string incarnation = "0123456789abcdef0123456789abcdef";
  nlohmann::json doc = fleet::fleet_summary(incarnation, std::nullopt, std::nullopt);
  EXPECT_EQ(doc["inventory_scope"], "local_only");
  EXPECT_EQ(doc["schema_version"], 1);
  ASSERT_EQ(doc["nodes"].size(), 1u);
  const nlohmann::json& node = doc["nodes"][0];
  EXPECT_EQ(node["desired"], (nlohmann::json{{"revision", nullptr},
                                             {"revision_scope", "legacy_configuration"},
                                             {"role_ids", nullptr}}));
  EXPECT_TRUE(node["applied"]["revision"].is_null());
  EXPECT_EQ(node["process_incarnation"], incarnation);
  EXPECT_EQ(node["observation"]["process_incarnation"], incarnation);
  ASSERT_EQ(node["capabilities"].size(), 8u);
  EXPECT_EQ(common::dump_json_value(node["capabilities"][2]),
            R"({"evidence_authority":"local_backend_projection","hardware":"unknown",)"
            R"("id":"media_route","implementation":"experimental","reason_codes":)"
            R"(["implementation_limited_loopback_relay_only","hardware_not_probed",)"
            R"("runtime_admission_not_evaluated"],"runtime":"unknown"})");
  EXPECT_EQ(node["capabilities"][7]["id"], "recording_write");
  EXPECT_EQ(node["capabilities"][7]["implementation"], "available");

  doc = fleet::fleet_summary(incarnation, 18446744073709551615u, 3);
  EXPECT_EQ(doc["nodes"][0]["desired"]["revision"], "18446744073709551615");
  EXPECT_EQ(doc["nodes"][0]["applied"]["revision"], "3");
}

}  // namespace
