// The remote acknowledgement entry step against a recording stand-in Core: the check order, the
// texts of each refusal, the events forwarded before the comparison, and that the model is
// touched only once everything still stands.
#include "fleet/alarm_control_executor.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace fleet {
namespace {

struct StandInCore final : AckEntryCore {
  bool audit = false;
  std::optional<NodeConfigDigest> digest = NodeConfigDigest{"d1", 5};
  bool publishes = true;
  std::expected<void, std::string> publish_answer;
  std::vector<CommittedAckEvent> committed{{7, {{"n", 1}}}, {3, {{"n", 2}}}};
  std::uint64_t high_water = 4;
  bool subscriber = true;
  std::vector<std::uint64_t> forwarded;
  bool lease = true;
  bool agrees = true;
  std::expected<AckEntryOutcome, std::string> entry =
      AckEntryOutcome{true, nlohmann::json{{"ack", 1}}, nullptr};
  std::expected<void, std::string> persist_answer;
  std::expected<nlohmann::json, std::string> completion = nlohmann::json{{"completed", true}};
  std::vector<std::string> calls;

  bool private_local_audit() const override { return audit; }
  std::optional<NodeConfigDigest> node_config_digest() const override { return digest; }
  bool publishes_status() const override { return publishes; }
  std::expected<void, std::string> publish_status_snapshot() override {
    calls.push_back("publish");
    return publish_answer;
  }
  std::vector<CommittedAckEvent> take_committed_events() override {
    calls.push_back("take");
    return std::exchange(committed, {});
  }
  std::uint64_t& sequence_high_water() override { return high_water; }
  bool has_event_subscriber() const override { return subscriber; }
  void send_to_subscriber(const CommittedAckEvent& e) override { forwarded.push_back(e.sequence); }
  bool data_lease_open() const override { return lease; }
  bool configuration_agrees_with_authority(const ExpectedAckConfiguration&,
                                           std::string_view) const override {
    return agrees;
  }
  std::expected<AckEntryOutcome, std::string> enter_ack_into_model(std::uint64_t revision,
                                                                   std::string_view) override {
    calls.push_back("enter@" + std::to_string(revision));
    return entry;
  }
  nlohmann::json build_execution_record(const AckEntryOutcome&) override {
    calls.push_back("record");
    return {{"record", 1}};
  }
  void apply_execution_record(const nlohmann::json&) override { calls.push_back("apply"); }
  nlohmann::json observer_status() override {
    calls.push_back("observer");
    return "unknown";
  }
  std::expected<void, std::string> persist_ack_event(const AckEntryOutcome&, const nlohmann::json&,
                                                     const nlohmann::json&) override {
    calls.push_back("persist");
    return persist_answer;
  }
  std::expected<nlohmann::json, std::string> record_completion(const AckEntryOutcome&,
                                                               const nlohmann::json&) override {
    calls.push_back("complete");
    return completion;
  }
};

const AckEntry kEntry{"authority-1", 5, "d1", {"alarm-a", "alarm-b"}};
const ExpectedAckConfiguration kConfiguration{{"alarm-a", "alarm-b"}};

TEST(RemoteAckEntry, AppliedEntryIsRecorded) {
  StandInCore core;
  auto result = enter_remote_ack(core, kEntry, "authority-1", kConfiguration);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->completion, (nlohmann::json{{"completed", true}}));
  EXPECT_EQ(core.calls, (std::vector<std::string>{"publish", "take", "enter@5", "record", "apply",
                                                  "observer", "persist", "complete"}));
  EXPECT_EQ(core.high_water, 7u);
  EXPECT_EQ(core.forwarded, (std::vector<std::uint64_t>{7, 3}));
}

TEST(RemoteAckEntry, Refusals) {
  struct Case {
    const char* name;
    std::function<void(StandInCore&, AckEntry&)> change;
    std::string text;
    bool entered;  // whether the model was asked
  };
  const std::string changed =
      "ACK authority/configuration changed before model entry; outcome "
      "unconfirmed";
  const Case cases[] = {
      {"private local audit", [](StandInCore& c, AckEntry&) { c.audit = true; },
       "private local audit remote native control bridge unavailable", false},
      {"no applied configuration", [](StandInCore& c, AckEntry&) { c.digest.reset(); },
       "actual Core configuration unavailable", false},
      {"status publication failed",
       [](StandInCore& c, AckEntry&) { c.publish_answer = std::unexpected("status queue full"); },
       "status queue full", false},
      {"lease closed", [](StandInCore& c, AckEntry&) { c.lease = false; }, changed, false},
      {"another authority", [](StandInCore&, AckEntry& e) { e.authority = "authority-2"; }, changed,
       false},
      {"another revision", [](StandInCore&, AckEntry& e) { e.configuration_revision = 4; }, changed,
       false},
      {"another digest", [](StandInCore& c, AckEntry&) { c.digest->digest = "d2"; }, changed,
       false},
      {"another alarm list", [](StandInCore&, AckEntry& e) { e.alarms.pop_back(); }, changed,
       false},
      {"configuration against the authority", [](StandInCore& c, AckEntry&) { c.agrees = false; },
       changed, false},
      {"model refusal",
       [](StandInCore& c, AckEntry&) {
         c.entry = std::unexpected("model belongs to another alarm owner");
       },
       "model belongs to another alarm owner", true},
      {"applied without its event",
       [](StandInCore& c, AckEntry&) {
         c.entry = AckEntryOutcome{true, std::nullopt, nullptr};
       },
       "actual ACK event absent", true},
      {"persistence refusal",
       [](StandInCore& c, AckEntry&) {
         c.persist_answer = std::unexpected("no applied ACK event");
       },
       "no applied ACK event", true},
      {"ledger refusal",
       [](StandInCore& c, AckEntry&) { c.completion = std::unexpected("invalid ACK snapshot"); },
       "invalid ACK snapshot", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInCore core;
    AckEntry entry = kEntry;
    c.change(core, entry);
    auto result = enter_remote_ack(core, entry, "authority-1", kConfiguration);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(std::ranges::count(core.calls, std::string("enter@5")), c.entered ? 1 : 0);
  }
}

TEST(RemoteAckEntry, OtherOutcomesPassThrough) {
  StandInCore core;
  core.publishes = false;
  core.subscriber = false;
  core.entry = AckEntryOutcome{false, std::nullopt, "already_acknowledged"};
  auto result = enter_remote_ack(core, kEntry, "authority-1", kConfiguration);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->passed_through);
  EXPECT_EQ(result->passed_through->detail, "already_acknowledged");
  EXPECT_EQ(core.calls, (std::vector<std::string>{"take", "enter@5"}));
  EXPECT_TRUE(core.forwarded.empty());
  EXPECT_EQ(core.high_water, 7u);
}

}  // namespace
}  // namespace fleet
