// The PCM live-listen intent digest (golden transcript edges, agreement with python3's json and
// hashlib for a table of actions), and the replaced-operation refusal of the live-operation slot.
#include "fleet_sessions/listen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>

#include "common/ids.hpp"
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
