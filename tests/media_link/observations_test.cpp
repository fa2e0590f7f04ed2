// The written form of media-link observations and the canonical stored list.
#include "media_link/observations.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/bounded_json.hpp"

namespace media_link {
namespace {

using nlohmann::json;

json link(std::string id, std::string reason = "kernel_carrier_sample") {
  return json{{"interface_id", id},
              {"observed_monotonic_ns", 7},
              {"clock", {{"boot_id", nullptr}, {"monotonic_namespace", "time:[4026531834]"}}},
              {"reason", reason}};
}

TEST(MediaLinkObservations, WriterGivesEveryMemberInOrderWithNulls) {
  store::Observation full;
  full.interface_id = "eth0";
  full.ifindex = 2;
  full.carrier_up = false;
  full.administrative_up = true;
  full.observed_monotonic_ns = 18446744073709551615ull;
  full.clock = {"0f3a1b2c-0000-4000-8000-000000000001", "time:[1]"};
  full.reason = "kernel_carrier_sample";
  store::Observation bare;
  bare.interface_id = "en1";
  bare.clock.monotonic_namespace = "time:[1]";
  bare.reason = "interface_observation_unavailable";

  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  const std::vector<store::Observation> list{full, bare};
  ASSERT_TRUE(write_observations(w, list));
  EXPECT_EQ(text,
            R"([{"interface_id":"eth0","ifindex":2,"carrier_up":false,"administrative_up":true,)"
            R"("observed_monotonic_ns":18446744073709551615,"clock":{"boot_id":)"
            R"("0f3a1b2c-0000-4000-8000-000000000001","monotonic_namespace":"time:[1]"},)"
            R"("reason":"kernel_carrier_sample"},{"interface_id":"en1","ifindex":null,)"
            R"("carrier_up":null,"administrative_up":null,"observed_monotonic_ns":0,"clock":)"
            R"({"boot_id":null,"monotonic_namespace":"time:[1]"},)"
            R"("reason":"interface_observation_unavailable"}])");

  // Every written observation reads back equal.
  const json value = observations_json(list);
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(*store::read_observation(value[0]), full);
  EXPECT_EQ(*store::read_observation(value[1]), bare);
}

TEST(MediaLinkObservations, OneObservationThatCannotBeWrittenFailsTheList) {
  const std::vector<store::Observation> list(3, *store::read_observation(link("eth0")));
  common::JsonByteBudget budget(200);  // room for the first observation only
  common::JsonWriter w(budget);
  EXPECT_FALSE(write_observations(w, list));
}

TEST(MediaLinkObservations, CanonicalListKeepsWellFormedOnesAmongTheFirst512) {
  EXPECT_EQ(canonical_links(json::object()), json::array());
  EXPECT_EQ(canonical_links(json(nullptr)), json::array());
  EXPECT_EQ(canonical_links(json("eth0")), json::array());

  json mixed = json::array({link("eth0", std::string(48, 'r')), link("eth1", std::string(49, 'r')),
                            link("bad name"), 5, link(".."), link("eth2")});
  const json kept = canonical_links(mixed);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["interface_id"], "eth0");
  EXPECT_EQ(kept[0]["ifindex"], nullptr);  // written out, not left out
  EXPECT_EQ(kept[1]["interface_id"], "eth2");

  json long_list = json::array();
  for (int i = 0; i < 511; ++i) long_list.push_back(json("x"));
  long_list.push_back(link("eth0"));  // element 512: examined
  long_list.push_back(link("eth1"));  // element 513: never examined
  const json bounded = canonical_links(long_list);
  ASSERT_EQ(bounded.size(), 1u);
  EXPECT_EQ(bounded[0]["interface_id"], "eth0");
}

}  // namespace
}  // namespace media_link
