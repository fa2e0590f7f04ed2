// The cloud-setup mode and the endpoint its hub and client variants carry.
#include "store/cloud_setup.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace store {
namespace {

using test_support::compact;
using test_support::read_value_text;
using test_support::text_error;
using test_support::value_text_error;

TEST(CloudSetupMode, VariantsAndTheirBodies) {
  auto disabled = read_mode(nlohmann::json::parse(R"({"kind":"disabled"})"));
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ(disabled->variant.index(), 0u);
  EXPECT_EQ(compact(*disabled), R"({"kind":"disabled"})");

  auto hub = read_value_text<Mode>(
      R"({"interface_name":"wg0","peers":[],"kind":"wireguard_hub","hub_node_id":"n"})");
  ASSERT_TRUE(hub) << hub.error();
  EXPECT_EQ(hub->variant.index(), 1u);
  EXPECT_EQ(compact(*hub),
            R"({"kind":"wireguard_hub","hub_node_id":"n","interface_name":"wg0","peers":[]})");
  auto client = read_value_text<Mode>(R"(["wireguard_client","https://hub"])");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->variant.index(), 2u);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"disabled","interface_name":"wg0"})",
       "unknown field `interface_name`, there are no fields"},
      {R"({"kind":"Disabled"})",
       "unknown variant `Disabled`, expected one of `disabled`, `wireguard_hub`, "
       "`wireguard_client`"},
      {R"({"interface_name":"wg0"})", "missing field `kind`"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Mode>(c.text), c.error);
  }
}

TEST(CloudSetupEndpoint, FormsAndRefusals) {
  auto port443 = read_value_text<Endpoint>(R"({"port":443,"host":"hub.example"})");
  ASSERT_TRUE(port443) << port443.error();
  EXPECT_EQ(*port443, (Endpoint{"hub.example", 443}));
  EXPECT_EQ(compact(*port443), R"({"host":"hub.example","port":443})");
  auto node = common::parse_json_node(R"(["",0])");
  ASSERT_TRUE(node);
  auto positional = read_endpoint(*node);
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (Endpoint{"", 0}));

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"host":"h","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"host":"h","port":"443"})", R"(invalid type: string "443", expected u16)"},
      {R"({"host":"h"})", "missing field `port`"},
      {R"({})", "missing field `host`"},
      {R"({"host":"h","port":1,"scheme":"udp"})",
       "unknown field `scheme`, expected `host` or `port`"},
      {R"(["h"])", "invalid length 1, expected struct Endpoint with 2 elements"},
      {R"(["h",1,2])", "invalid length 3, expected fewer elements in array"},
      {R"("h:1")", R"(invalid type: string "h:1", expected struct Endpoint)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Endpoint>(c.text), c.error);
  }
  EXPECT_EQ(text_error<Endpoint>(R"({"host":"h","port":1,"host":"h"})"), "duplicate field `host`");
}

TEST(CloudSetupRequest, FormsAndRefusals) {
  const char* text =
      R"({"schema_version":1,"expected_fleet_revision":"4","expected_setup_revision":"9",)"
      R"("mode":{"kind":"disabled"}})";
  auto request = read_cloud_setup_request(nlohmann::json::parse(text));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->schema_version, 1u);
  EXPECT_EQ(request->expected_setup_revision, "9");
  EXPECT_EQ(request->mode.variant.index(), 0u);
  EXPECT_EQ(compact(*request), text);
  auto positional = read_value_text<CloudSetupRequest>(R"([2,"","",["disabled"]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->schema_version, 2u);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"schema_version":1,"expected_fleet_revision":"4","expected_setup_revision":"9",)"
       R"("mode":{"kind":"disabled"},"note":1})",
       "unknown field `note`, expected one of `schema_version`, `expected_fleet_revision`, "
       "`expected_setup_revision`, `mode`"},
      {R"({"schema_version":1,"expected_fleet_revision":"4","expected_setup_revision":"9",)"
       R"("mode":{"kind":"wireguard_router"}})",
       "unknown variant `wireguard_router`, expected one of `disabled`, `wireguard_hub`, "
       "`wireguard_client`"},
      {R"({"schema_version":-1,"expected_fleet_revision":"4","expected_setup_revision":"9",)"
       R"("mode":{"kind":"disabled"}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":1,"expected_fleet_revision":4,"expected_setup_revision":"9",)"
       R"("mode":{"kind":"disabled"}})",
       "invalid type: integer `4`, expected a string"},
      {R"({"schema_version":1,"expected_fleet_revision":"4","expected_setup_revision":"9"})",
       "missing field `mode`"},
      {R"([1,"4","9"])", "invalid length 3, expected struct Request with 4 elements"},
      {"null", "invalid type: null, expected struct Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<CloudSetupRequest>(c.text), c.error);
  }
  // The member names are the request table's.
  EXPECT_EQ(model::match_setup_request_field("mode").value(), 3u);
}

}  // namespace
}  // namespace store
