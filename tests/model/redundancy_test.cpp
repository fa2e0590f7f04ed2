#include "model/redundancy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fleet/diagnostics.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

constexpr std::uint64_t kRedundancyNow = 50'000'000'000;

struct RedundancyBench {
  StatusModel model;
  NativeSourceModel* source = nullptr;
  explicit RedundancyBench(bool leg_b = true) {
    config::SourceConfig config = test_support::native_source("a");
    if (leg_b) config.leg_b = config::TransportLeg{.port = 5006, .media_interface = "eth1"};
    model = test_support::model_with({config});
    source = &model.native_sources.at("a");
    test_support::observe_at(*source, kRedundancyNow);
  }
  nlohmann::json status() const {
    return write_redundancy_status(*fleet::find_local_definition(model, "a"), kRedundancyNow);
  }
  void legs(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    source->redundancy = RedundancyObservation{
        .legs = {RedundancyLeg{.last_packet_ns = a, .packets = 10, .accepted = 9, .duplicates = 1},
                 RedundancyLeg{.last_packet_ns = b, .packets = 20, .late = 2}},
        .mismatches = 3,
        .sequence_rejects = 4};
  }
};

TEST(RedundancyStatus, WithoutSecondLegIsNull) {
  RedundancyBench b(false);
  b.legs(kRedundancyNow, kRedundancyNow);
  EXPECT_TRUE(b.status().is_null());
}

TEST(RedundancyStatus, NoObservation) {
  RedundancyBench b;
  const nlohmann::json s = b.status();
  EXPECT_EQ(s["state"], "unknown");
  EXPECT_TRUE(s["copy_observation"].is_null());
  EXPECT_TRUE(s["mismatches"].is_null());
  EXPECT_TRUE(s["sequence_rejects"].is_null());
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["legs"][0], (nlohmann::json{{"accepted", nullptr},
                                          {"duplicates", nullptr},
                                          {"invalid", nullptr},
                                          {"last_packet_age_ms", nullptr},
                                          {"late", nullptr},
                                          {"leg", "A"},
                                          {"packets", nullptr},
                                          {"state", "unknown"}}));
  EXPECT_EQ(s["legs"][1]["leg"], "B");
}

struct LegCase {
  const char* name;
  std::optional<std::uint64_t> a_age;
  std::optional<std::uint64_t> b_age;
  const char* a;
  const char* b;
  const char* overall;
};

TEST(RedundancyStatus, LegStates) {
  const std::vector<LegCase> cases{
      {"both receiving", 0, 1'999'999'999, "receiving", "receiving", "healthy"},
      {"leg B exactly 2 s old", 0, 2'000'000'000, "receiving", "lost", "degraded"},
      {"both lost", 3'000'000'000, std::nullopt, "lost", "lost", "lost"},
  };
  for (const LegCase& c : cases) {
    RedundancyBench b;
    const auto at = [](std::optional<std::uint64_t> age) -> std::optional<std::uint64_t> {
      if (!age) return std::nullopt;
      return kRedundancyNow - *age;
    };
    b.legs(at(c.a_age), at(c.b_age));
    const nlohmann::json s = b.status();
    EXPECT_EQ(s["legs"][0]["state"], c.a) << c.name;
    EXPECT_EQ(s["legs"][1]["state"], c.b) << c.name;
    EXPECT_EQ(s["state"], c.overall) << c.name;
    EXPECT_EQ(redundancy_state(*fleet::find_local_definition(b.model, "a"), kRedundancyNow),
              c.overall == std::string("healthy") ? RedundancyState::Healthy
              : c.overall == std::string("lost")  ? RedundancyState::Lost
                                                  : RedundancyState::Degraded)
        << c.name;
  }
}

TEST(RedundancyStatus, PacketAfterNowCountsAsFresh) {
  RedundancyBench b;
  b.legs(kRedundancyNow + 5, kRedundancyNow);
  const nlohmann::json s = b.status();
  EXPECT_EQ(s["legs"][0]["state"], "receiving");
  EXPECT_TRUE(s["legs"][0]["last_packet_age_ms"].is_null());
}

TEST(RedundancyStatus, DisabledSourceShowsCountersButUnknown) {
  RedundancyBench b;
  b.legs(kRedundancyNow, kRedundancyNow);
  b.source->config.enabled = false;
  const nlohmann::json s = b.status();
  EXPECT_EQ(s["state"], "unknown");
  EXPECT_EQ(s["legs"][0]["state"], "unknown");
  EXPECT_EQ(s["legs"][0]["packets"], 10);
  EXPECT_EQ(s["legs"][0]["last_packet_age_ms"], 0);
  EXPECT_EQ(s["legs"][1]["late"], 2);
  EXPECT_EQ(s["mismatches"], 3);
}

TEST(RedundancyStatus, SingleLegRecordIsUnknown) {
  RedundancyBench b;
  b.legs(kRedundancyNow, kRedundancyNow);
  b.source->redundancy->legs.resize(1);
  const nlohmann::json s = b.status();
  EXPECT_EQ(s["legs"][0]["state"], "receiving");
  EXPECT_EQ(s["legs"][1]["state"], "unknown");
  EXPECT_TRUE(s["legs"][1]["packets"].is_null());
  EXPECT_EQ(s["state"], "unknown");
}

TEST(RedundancyStatus, CopyObservation) {
  RedundancyBench b;
  b.legs(kRedundancyNow, kRedundancyNow);
  b.source->redundancy->copy = RedundancyCopy{.b_minus_a_ns = -1500};
  b.source->redundancy->copy_state = "matched";
  b.source->redundancy->revision = "r7";
  b.source->redundancy->copy_observed_ns = kRedundancyNow - 2'000'000'000;
  EXPECT_EQ(b.status()["copy_observation"], (nlohmann::json{{"b_minus_a_ns", -1500},
                                                            {"revision", "r7"},
                                                            {"sample_age_ms", 2000},
                                                            {"schema_version", 1},
                                                            {"state", "matched"}}));
  b.source->redundancy->copy_observed_ns = kRedundancyNow - 2'000'000'001;
  EXPECT_EQ(b.status()["copy_observation"], (nlohmann::json{{"b_minus_a_ns", nullptr},
                                                            {"revision", "r7"},
                                                            {"sample_age_ms", nullptr},
                                                            {"schema_version", 1},
                                                            {"state", "unavailable"}}));
  b.source->redundancy->copy_observed_ns = kRedundancyNow;
  b.source->redundancy->copy_state = "mismatched";
  EXPECT_EQ(b.status()["copy_observation"]["state"], "unavailable");
}

}  // namespace
}  // namespace model
