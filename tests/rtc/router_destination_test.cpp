// The router destination approval check against stand-in neighbours: replays, configuration and
// identity changes, lapsed leases (the replay counter does not move), the 90-second default
// record age, and the overflow that admits no remote access.
#include "rtc/router_destination.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace rtc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Clock::time_point kNow = Clock::time_point{} + 1000s;

struct StandIn final : RouterDestinationServices {
  RouterNodeSession session;
  bool have_session = true;
  bool config_valid = true;
  std::string signed_by = "node-key";
  std::vector<std::string> calls;

  StandIn() {
    session.enrolled_identity = "enrolled-1";
    session.configuration_revision = 12;
    session.configuration_digest = std::string(64, 'c');
    session.last_router_replay = 4;
    session.lease = std::make_shared<router::RouterLease>(kNow + 10s);
    session.first_reference = kNow;
  }
  std::expected<void, std::string> validate_proof(const RouterDestinationProof& p) override {
    if (p.node_id.empty()) return std::unexpected("Invalid router destination proof");
    return {};
  }
  bool validate_router_config(const StoredRouterConfig&) override { return config_valid; }
  std::expected<void, std::string> sweep_expired_entries(const std::string&,
                                                         Clock::time_point) override {
    calls.push_back("sweep");
    return {};
  }
  std::expected<void, std::string> check_timing_policy(
      const RouterDestination&, const std::optional<nlohmann::json>&) override {
    return {};
  }
  RouterNodeSession* find_session(const std::string&) override {
    return have_session ? &session : nullptr;
  }
  std::expected<std::string, std::string> digest_sample(
      const std::optional<nlohmann::json>& sample) override {
    return sample ? std::string("digest-of-sample") : std::string("digest-of-nothing");
  }
  std::expected<void, std::string> verify_signature(const RouterNodeSession&,
                                                    const RouterDestinationProof& p) override {
    if (p.signature != signed_by) return std::unexpected("Invalid node proof signature");
    return {};
  }
};

const StoredRouterConfig kConfig{"router-config-1", {{"dest-1", "dest-identity-1"}}};

RouterDestinationProof proof(std::string counter = "5") {
  RouterDestinationProof p;
  p.node_id = "node-1";
  p.router_config_id = "router-config-1";
  p.controller_config_revision = "12";
  p.controller_config_digest = std::string(64, 'c');
  p.destination_id = "dest-1";
  p.enrolled_identity = "enrolled-1";
  p.destination_identity = "dest-identity-1";
  p.sample_digest = "digest-of-nothing";
  p.replay_counter = std::move(counter);
  p.carried_decimal = "3";
  p.signature = "node-key";
  return p;
}

TEST(RouterDestination, ApprovalRenewsTheLease) {
  StandIn services;
  auto handle = std::make_shared<int>(9);
  auto approved = check_router_destination(services, proof(), kConfig, handle, kNow);
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ(approved->lease, services.session.lease);
  EXPECT_EQ(approved->handle, handle);
  EXPECT_EQ(approved->carried_value, 3u);
  EXPECT_EQ(approved->state->first_counter, 1u);
  EXPECT_EQ(approved->state->second_counter, 1u);
  EXPECT_FALSE(approved->state->flag);
  EXPECT_EQ(services.session.last_router_replay, 5u);
  // No record age configured: the reference instant plus 90 seconds.
  EXPECT_EQ(services.session.lease->deadline(), kNow + 90s);

  // The same proof again is a replay.
  auto again = check_router_destination(services, proof(), kConfig, handle, kNow);
  EXPECT_EQ(again.error(), (RouterDestinationFailure{0, "Router destination proof replay"}));
}

TEST(RouterDestination, Refusals) {
  struct Case {
    const char* name;
    std::function<void(StandIn&, RouterDestinationProof&)> change;
    RouterDestinationFailure failure;
  };
  const Case cases[] = {
      {"invalid syntax",
       [](StandIn&, RouterDestinationProof& p) { p.node_id.clear(); },
       {0, "Invalid router destination proof"}},
      {"invalid stored configuration",
       [](StandIn& s, RouterDestinationProof&) { s.config_valid = false; },
       {0, "Invalid bounded monitoring sample"}},
      {"signed before a configuration change",
       [](StandIn&, RouterDestinationProof& p) { p.controller_config_revision = "11"; },
       {0, "Router destination configuration changed"}},
      {"another router configuration",
       [](StandIn&, RouterDestinationProof& p) { p.router_config_id = "router-config-0"; },
       {0, "Router destination configuration changed"}},
      {"an unknown destination",
       [](StandIn&, RouterDestinationProof& p) { p.destination_id = "dest-2"; },
       {0, "Router destination not configured"}},
      {"no enrolled session",
       [](StandIn& s, RouterDestinationProof&) { s.have_session = false; },
       {0, "Router enrolled session unavailable"}},
      {"another destination identity",
       [](StandIn&, RouterDestinationProof& p) { p.destination_identity = "dest-identity-2"; },
       {0, "Router exact destination or enrolled identity changed"}},
      {"another sample digest",
       [](StandIn&, RouterDestinationProof& p) { p.sample = 1; },
       {0, "Router exact destination or enrolled identity changed"}},
      {"a counter equal to the last accepted",
       [](StandIn&, RouterDestinationProof& p) { p.replay_counter = "4"; },
       {0, "Router destination proof replay"}},
      {"a counter with a leading zero",
       [](StandIn&, RouterDestinationProof& p) { p.replay_counter = "05"; },
       {0, "Invalid canonical positive decimal"}},
      {"a bad signature",
       [](StandIn& s, RouterDestinationProof&) { s.signed_by = "other"; },
       {0, "Invalid node proof signature"}},
      {"a lapsed lease",
       [](StandIn& s, RouterDestinationProof&) {
         s.session.lease = std::make_shared<router::RouterLease>(kNow - 1s);
       },
       {0, "Router session expired"}},
      {"a deadline already passed",
       [](StandIn& s, RouterDestinationProof&) { s.session.first_reference = kNow - 100s; },
       {0, "Router session expired"}},
      {"a deadline past the clock's range",
       [](StandIn& s, RouterDestinationProof&) {
         s.session.second_reference = Clock::time_point::max() - 1s;
       },
       {2, "Fleet node authority unavailable; no remote access admitted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn services;
    RouterDestinationProof p = proof();
    c.change(services, p);
    auto answer = check_router_destination(services, p, kConfig, nullptr, kNow);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.failure);
    EXPECT_EQ(services.session.last_router_replay, 4u);
  }
}

TEST(RouterDestination, RecordAgeAndReferences) {
  StandIn services;
  services.session.max_record_age = 30s;
  services.session.second_reference = kNow + 5s;
  auto approved = check_router_destination(services, proof("6"), kConfig, nullptr, kNow);
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ(services.session.lease->deadline(), kNow + 35s);
}

}  // namespace
}  // namespace rtc
