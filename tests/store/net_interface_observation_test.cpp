#include "store/net_interface_observation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace store {
namespace {

using nlohmann::json;

json clock() {
  return json{{"boot_id", nullptr}, {"monotonic_namespace", "time:[1]"}};
}
json observation(std::string id, std::string reason = "link_change") {
  return json{
      {"interface_id", id}, {"observed_monotonic_ns", 1}, {"clock", clock()}, {"reason", reason}};
}

TEST(NetInterfaceObservation, OptionalMembersMayBeMissingOrNull) {
  json with_nulls = observation("en0");
  with_nulls["ifindex"] = nullptr;
  with_nulls["carrier_up"] = nullptr;
  with_nulls["administrative_up"] = nullptr;
  auto a = read_observation(observation("en0"));
  auto b = read_observation(with_nulls);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->ifindex.has_value());
}

TEST(NetInterfaceObservation, ReadErrors) {
  json mtu = observation("en0");
  mtu["mtu"] = 1500;
  json big = observation("en0");
  big["ifindex"] = 4294967296ull;
  const std::pair<json, std::string> cases[] = {
      {json::array({"en0", nullptr, true, true, 1, clock()}),
       "invalid length 6, expected struct Observation with 7 elements"},
      {json::array({"en0", nullptr, true, true, 1, clock(), "r", 1}),
       "invalid length 8, expected fewer elements in array"},
      {json("x"), "invalid type: string \"x\", expected struct Observation"},
      {mtu,
       "unknown field `mtu`, expected one of `interface_id`, `ifindex`, `carrier_up`, "
       "`administrative_up`, `observed_monotonic_ns`, `clock`, `reason`"},
  };
  for (const auto& [value, text] : cases) {
    auto r = read_observation(value);
    ASSERT_FALSE(r.has_value()) << value;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_FALSE(read_observation(big).has_value());
  EXPECT_TRUE(read_observation(json::array({"en0", nullptr, true, true, 1, clock(), "r"})));
}

TEST(NetInterfaceObservation, SanitisingReadKeepsWellFormedWithinBudget) {
  json list =
      json::array({observation("en0"), observation(std::string(16, 'a')), observation("a b"),
                   observation("a/b"), observation(".."), observation("ok", std::string(49, 'r')),
                   observation("ok", std::string(48, 'r'))});
  auto kept = sanitize_media_links(list);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].interface_id, "en0");
  EXPECT_EQ(kept[1].reason.size(), 48u);

  json bad_first = json::array();
  for (int i = 0; i < 512; ++i) bad_first.push_back(json("bad"));
  for (int i = 0; i < 88; ++i) bad_first.push_back(observation("en1"));
  EXPECT_TRUE(sanitize_media_links(bad_first).empty());
  EXPECT_TRUE(sanitize_media_links(json::object()).empty());
}

}  // namespace
}  // namespace store
