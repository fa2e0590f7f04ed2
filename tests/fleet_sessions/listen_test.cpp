// The PCM live-listen intent digest (golden transcript edges, agreement with python3's json and
// hashlib for a table of actions), and the replaced-operation refusal of the live-operation slot.
#include "fleet_sessions/listen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "fleet_sessions/ack_intent.hpp"
#include "support/run_program.hpp"

namespace fleet_sessions {
namespace {

// A listen start as the test sees it: the six leading members and a selection object.
struct TestAction final : ListenAction {
  bool binding_ok = true;
  std::string node_id = std::string(32, '1');
  std::string expected_revision = "42";
  std::string metadata_request_id = std::string(32, '2');
  std::string metadata_request_digest = std::string(64, '3');
  std::string action_nonce = std::string(32, '4');
  std::string browser_client_id = std::string(32, '5');
  std::string source = "studio-a";

  bool selection_binding_verified() const override { return binding_ok; }
  common::IoResult<void> write_listen_action(common::JsonWriter& w) const override {
    w.begin_object();
    w.key("node_id").string(node_id);
    w.key("expected_revision").string(expected_revision);
    w.key("metadata_request_id").string(metadata_request_id);
    w.key("metadata_request_digest").string(metadata_request_digest);
    w.key("action_nonce").string(action_nonce);
    w.key("browser_client_id").string(browser_client_id);
    w.key("selection").begin_object().key("source_ref").string(source).key("programme_ref").null();
    w.end_object();
    w.end_object();
    return w.status();
  }
};

std::string transcript_of(const TestAction& action, const std::array<std::uint8_t, 32>& value) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_array().string(kLiveListenIntentTag).u64(1);
  (void)action.write_listen_action(w);
  w.begin_array();
  for (auto b : value) w.u64(b);
  w.end_array().string(kPcmListenProfile).u64(300).end_array();
  return out;
}

TEST(LiveListenIntent, Transcript) {
  const TestAction action;
  const std::array<std::uint8_t, 32> zeros{};
  const std::string t = transcript_of(action, zeros);
  EXPECT_EQ(t.substr(0, 32), R"(["tolvane-live-listen-intent",1,)");
  EXPECT_TRUE(t.ends_with(R"(,"pcm_le_10ms_physical_v1",300])"));
  EXPECT_NE(t.find(",[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"),
            std::string::npos);
  auto digest = pcm_intent_digest(action, zeros);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, common::sha256_hex(t));
  EXPECT_EQ(pcm_intent_digest(action, zeros), digest);

  std::array<std::uint8_t, 32> one = zeros;
  one[31] = 1;
  EXPECT_NE(pcm_intent_digest(action, one), digest);

  TestAction unbound;
  unbound.binding_ok = false;
  EXPECT_EQ(pcm_intent_digest(unbound, zeros), std::nullopt);
}

TEST(LiveListenIntent, AgreesWithPython) {
  constexpr const char* kScript = R"(
import hashlib, json, sys
for case in json.loads(sys.argv[1]):
    action = {k: case[k] for k in ["node_id", "expected_revision", "metadata_request_id",
                                    "metadata_request_digest", "action_nonce",
                                    "browser_client_id"]}
    action["selection"] = {"source_ref": case["source"], "programme_ref": None}
    transcript = ["tolvane-live-listen-intent", 1, action, case["value"],
                  "pcm_le_10ms_physical_v1", 300]
    text = json.dumps(transcript, separators=(",", ":"), ensure_ascii=False)
    sys.stdout.write(hashlib.sha256(text.encode("utf-8")).hexdigest() + "\n")
)";
  std::vector<std::pair<TestAction, std::array<std::uint8_t, 32>>> table;
  table.push_back({TestAction{}, {}});
  TestAction escaped;
  escaped.source = "quote\" back\\ tab\t \x01 slash/ é";
  escaped.expected_revision = "18446744073709551615";
  std::array<std::uint8_t, 32> ramp{};
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i * 8 + 7);
  table.push_back({escaped, ramp});
  TestAction other;
  other.action_nonce = std::string(32, 'f');
  std::array<std::uint8_t, 32> full;
  full.fill(255);
  table.push_back({other, full});

  nlohmann::json cases = nlohmann::json::array();
  std::string expected;
  for (const auto& [action, value] : table) {
    cases.push_back({{"node_id", action.node_id},
                     {"expected_revision", action.expected_revision},
                     {"metadata_request_id", action.metadata_request_id},
                     {"metadata_request_digest", action.metadata_request_digest},
                     {"action_nonce", action.action_nonce},
                     {"browser_client_id", action.browser_client_id},
                     {"source", action.source},
                     {"value", value}});
    expected += pcm_intent_digest(action, value).value() + "\n";
  }
  auto peer = test_support::run_program({"python3", "-c", kScript, cases.dump()});
  if (peer.status == -1) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(peer.status, 0);
  EXPECT_EQ(peer.out, expected);
}

TEST(LiveOperationSlot, ReplacedOperationIsRefused) {
  EXPECT_EQ(live_operation_replaced(),
            (ListenError{ListenError::Kind::Message, "LIVE operation replaced"}));
  EXPECT_EQ(live_operation_replaced().message.size(), 23u);

  LiveOperationSlot<int> slot;
  auto first = std::make_shared<const int>(1);
  EXPECT_EQ(slot.find(first).error(), live_operation_replaced());
  slot.replace(first);
  EXPECT_EQ(slot.find(first).value(), first);
  // An equal copy is not the same operation.
  EXPECT_FALSE(slot.find(std::make_shared<const int>(1)));
  auto newer = std::make_shared<const int>(2);
  slot.replace(newer);
  EXPECT_EQ(slot.find(first).error().message, "LIVE operation replaced");
  EXPECT_EQ(slot.current(), newer);
}

}  // namespace
}  // namespace fleet_sessions

// The dispatch of an operator's alarm acknowledgement intent: the digest checked before the
// phase, an intent already dispatched returned as loaded, the preparation's expiry at exactly
// now, the compare-and-set on a real SQLite table, and the neighbours' errors passed on.
namespace fleet_sessions::control {
namespace {

// A real "alarm_intent" table and the loader and expiry the alarm controls would bring.
struct AckIntentRig {
  common::SqliteConnection db = common::SqliteConnection::open(":memory:").value();
  AlarmControlState state;
  AckIntentServices services;
  int expiries = 0;
  int loads = 0;
  std::optional<std::string> expiry_error;
  // Runs between the first load and the update, as a second dispatcher would.
  std::function<void()> after_first_load;

  AckIntentRig() {
    EXPECT_TRUE(
        db.execute("CREATE TABLE alarm_intent(id TEXT PRIMARY KEY, state INTEGER NOT NULL,"
                   " payload TEXT, outcome TEXT, generation INTEGER, sequence INTEGER,"
                   " offer_id TEXT, offer_digest TEXT, node_id TEXT)"));
    services.expire_prepared_intents = [this](
                                           AlarmControlState&, common::SqliteConnection&,
                                           ControllerInstant) -> std::expected<void, std::string> {
      ++expiries;
      if (expiry_error) return std::unexpected(*expiry_error);
      return {};
    };
    services.load_ack_intent = [this](common::SqliteConnection& c, std::string_view id)
        -> std::expected<std::optional<RetainedAckIntent>, std::string> {
      ++loads;
      auto s = c.prepare("SELECT state, offer_digest FROM alarm_intent WHERE id=?");
      if (!s || !s->bind_text(1, id)) return std::unexpected(std::string("loader failed"));
      auto row = s->step();
      if (!row) return std::unexpected(std::string("loader failed"));
      if (!*row) return std::optional<RetainedAckIntent>{};
      RetainedAckIntent intent{std::string(id), std::string(s->column_text(1).value_or("")),
                               s->column_int64(0)};
      if (loads == 1 && after_first_load) after_first_load();
      return intent;
    };
    services.storage_unavailable = [](const common::SqliteError&) {
      return std::string("ACK storage unavailable");
    };
  }
  void insert(std::string_view id, int phase, std::string_view digest) {
    auto s = db.prepare("INSERT INTO alarm_intent(id, state, offer_digest) VALUES (?, ?, ?)");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, id));
    ASSERT_TRUE(s->bind_int64(2, phase));
    ASSERT_TRUE(s->bind_text(3, digest));
    ASSERT_TRUE(s->run());
  }
  std::int64_t phase(std::string_view id) {
    auto s = db.prepare("SELECT state FROM alarm_intent WHERE id=?");
    EXPECT_TRUE(s && s->bind_text(1, id) && s->step().value_or(false));
    return s->column_int64(0);
  }
  std::expected<DispatchedAckIntent, std::string> dispatch(std::string_view id,
                                                           std::string_view digest,
                                                           ControllerInstant now) {
    return dispatch_ack_intent(state, db, services, id, digest, now);
  }
};

TEST(AckIntentDispatch, PreparedIntentMovesOnceToDispatched) {
  AckIntentRig rig;
  rig.insert("i-1", 0, "digest-1");
  rig.state.prepared["i-1"] = {100, 500};
  auto first = rig.dispatch("i-1", "digest-1", {100, 499});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->dispatched_now);
  EXPECT_EQ(first->intent.phase, kAckIntentDispatched);
  EXPECT_EQ(rig.phase("i-1"), kAckIntentDispatched);
  EXPECT_EQ(rig.expiries, 1);
  // Again: returned as loaded, nothing written, the preparation not consulted.
  rig.state.prepared.clear();
  auto again = rig.dispatch("i-1", "digest-1", {200, 0});
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->dispatched_now);
  EXPECT_EQ(again->intent.phase, kAckIntentDispatched);
}

TEST(AckIntentDispatch, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    int phase;  // of the stored row; -1: no row
    std::string_view digest;
    std::optional<ControllerInstant> expiry;  // none: not prepared
    ControllerInstant now;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no row, prepared table not consulted",
       -1,
       "d",
       ControllerInstant{0, 0},
       {1, 0},
       std::string(kIntentDetailUnavailable)},
      {"digest differs in one byte",
       0,
       "digest-2",
       ControllerInstant{9, 0},
       {1, 0},
       std::string(kConflictingAckIntentDigest)},
      {"digest differs, already dispatched",
       1,
       "digest-2",
       std::nullopt,
       {1, 0},
       std::string(kConflictingAckIntentDigest)},
      {"expires exactly now",
       0,
       "digest-1",
       ControllerInstant{5, 10},
       {5, 10},
       std::string(kPreparedIntentExpired)},
      {"expired at an earlier second",
       0,
       "digest-1",
       ControllerInstant{4, 999'999'999},
       {5, 0},
       std::string(kPreparedIntentExpired)},
      {"not prepared", 0, "digest-1", std::nullopt, {5, 0}, std::string(kPreparedIntentExpired)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckIntentRig rig;
    if (c.phase >= 0) rig.insert("i-1", c.phase, "digest-1");
    if (c.expiry) rig.state.prepared["i-1"] = *c.expiry;
    auto result = rig.dispatch("i-1", c.digest, c.now);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    if (c.phase >= 0) {
      EXPECT_EQ(rig.phase("i-1"), c.phase);
    }
  }
}

TEST(AckIntentDispatch, LostRaceAndNeighbourErrors) {
  {
    // Another dispatcher moved the row between the load and the update.
    AckIntentRig rig;
    rig.insert("i-1", 0, "digest-1");
    rig.state.prepared["i-1"] = {10, 0};
    rig.after_first_load = [&rig] {
      ASSERT_TRUE(rig.db.execute("UPDATE alarm_intent SET state=1 WHERE id='i-1'"));
    };
    auto result = rig.dispatch("i-1", "digest-1", {1, 0});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kAckIntentDispatchCasUnavailable);
  }
  {
    // The row vanished after the update.
    AckIntentRig rig;
    rig.insert("i-1", 0, "digest-1");
    rig.state.prepared["i-1"] = {10, 0};
    auto load = rig.services.load_ack_intent;
    rig.services.load_ack_intent = [&rig, load](common::SqliteConnection& c, std::string_view id)
        -> std::expected<std::optional<RetainedAckIntent>, std::string> {
      if (rig.loads == 1) {
        ++rig.loads;
        return std::optional<RetainedAckIntent>{};
      }
      return load(c, id);
    };
    auto result = rig.dispatch("i-1", "digest-1", {1, 0});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kIntentMissingAfterDispatch);
    EXPECT_EQ(rig.phase("i-1"), kAckIntentDispatched);  // the dispatch stands
  }
  {
    AckIntentRig rig;
    rig.expiry_error = "expiry failed";
    EXPECT_EQ(rig.dispatch("i-1", "d", {1, 0}).error(), "expiry failed");
    EXPECT_EQ(rig.loads, 0);
  }
  {
    // A failing update is the session's storage error.
    AckIntentRig rig;
    rig.insert("i-1", 0, "digest-1");
    rig.state.prepared["i-1"] = {10, 0};
    ASSERT_TRUE(
        rig.db.execute("CREATE TRIGGER refuse BEFORE UPDATE ON alarm_intent "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_EQ(rig.dispatch("i-1", "digest-1", {1, 0}).error(), "ACK storage unavailable");
    EXPECT_EQ(rig.phase("i-1"), kAckIntentPrepared);
  }
}

}  // namespace
}  // namespace fleet_sessions::control
