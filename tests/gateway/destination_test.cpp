// Gateway destinations and their media descriptors.
#include "gateway/destination.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace gateway {
namespace {

using test_support::compact;
using test_support::read_value_text;
using test_support::text_error;
using test_support::value_text_error;

constexpr const char* kDestinationText =
    R"({"id":"d1","node_id":"n1","label":"Studio B","enabled":true,"address":"239.1.2.3",)"
    R"("port":5004,"media_interface":"en0","payload_type":97,"ssrc":4294967295,)"
    R"("samples_per_packet":48,"media":{"kind":"pcm","channels":8,"sample_format":"L24",)"
    R"("rate_hz":48000,"wire_encoding":"st2110_30"}})";

std::string destination_with(std::string_view key, std::string_view value) {
  nlohmann::json object = nlohmann::json::parse(kDestinationText);
  if (value.empty())
    object.erase(std::string(key));
  else
    object[std::string(key)] = nlohmann::json::parse(value);
  return object.dump();
}

TEST(GatewayDestination, ReadsWithDefaultPathMtu) {
  auto destination = read_destination(nlohmann::json::parse(kDestinationText));
  ASSERT_TRUE(destination) << destination.error();
  EXPECT_EQ(destination->path_mtu, 1500);
  EXPECT_EQ(destination->address, (config::Ipv4Address{{239, 1, 2, 3}}));
  EXPECT_EQ(destination->ssrc, 4294967295u);
  EXPECT_EQ(destination->media.variant.index(), 0u);
  EXPECT_EQ(compact(*destination),
            R"({"id":"d1","node_id":"n1","label":"Studio B","enabled":true,"address":"239.1.2.3",)"
            R"("port":5004,"media_interface":"en0","payload_type":97,"ssrc":4294967295,)"
            R"("samples_per_packet":48,"path_mtu":1500,"media":{"kind":"pcm","channels":8,)"
            R"("rate_hz":48000,"sample_format":"L24","wire_encoding":"st2110_30"}})");

  auto jumbo = read_value_text<Destination>(destination_with("path_mtu", "9000"));
  ASSERT_TRUE(jumbo);
  EXPECT_EQ(jumbo->path_mtu, 9000);
  auto positional = read_value_text<Destination>(
      R"(["d","n","l",false,"10.0.0.1",1,"lo",96,1,1,1200,{"kind":"aes3_transparent"}])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->path_mtu, 1200);
  EXPECT_EQ(positional->media.variant.index(), 1u);
}

TEST(GatewayDestination, Refusals) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {destination_with("ttl", "16"),
       "unknown field `ttl`, expected one of `id`, `node_id`, `label`, `enabled`, `address`, "
       "`port`, `media_interface`, `payload_type`, `ssrc`, `samples_per_packet`, `path_mtu`, "
       "`media`"},
      {destination_with("media", ""), "missing field `media`"},
      {destination_with("address", R"("239.1.2")"), "invalid IPv4 address syntax"},
      {destination_with("payload_type", "256"), "invalid value: integer `256`, expected u8"},
      {destination_with("path_mtu", "65536"), "invalid value: integer `65536`, expected u16"},
      {destination_with("media", R"({"kind":"PCM"})"),
       "unknown variant `PCM`, expected `pcm` or `aes3_transparent`"},
      {destination_with("media", R"({"channels":2})"), "missing field `kind`"},
      {destination_with("media", R"("pcm")"),
       R"(invalid type: string "pcm", expected internally tagged enum MediaDescriptor)"},
      {R"(["d","n","l",false,"10.0.0.1",1,"lo",96,1,1])",
       "invalid length 10, expected struct Destination with 12 elements"},
      {R"(["d","n","l",false,"10.0.0.1",1,"lo",96,1,1,1500])",
       "invalid length 11, expected struct Destination with 12 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text_error<Destination>(c.text), c.error);
  }
  std::string twice = kDestinationText;
  twice.insert(1, R"("port":1,)");
  EXPECT_EQ(text_error<Destination>(twice), "duplicate field `port`");
}

TEST(GatewayMediaDescriptor, HoldsTheVariantMembers) {
  auto aes3 = read_media_descriptor(nlohmann::json::parse(
      R"({"wire_encoding":"am824","kind":"aes3_transparent","subframes":2})"));
  ASSERT_TRUE(aes3) << aes3.error();
  ASSERT_EQ(aes3->variant.index(), 1u);
  const common::JsonNode& members = std::get<1>(aes3->variant).members;
  ASSERT_EQ(members.keys.size(), 2u);
  EXPECT_EQ(members.find("kind"), nullptr);
  EXPECT_NE(members.find("subframes"), nullptr);
}

}  // namespace
}  // namespace gateway
