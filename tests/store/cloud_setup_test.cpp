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

}  // namespace
}  // namespace store
