// IS-05 staging and activation of an own receiver: the transport-file SDP gate, the PATCH checks
// in their order, what an SDP and explicit legs stage, the fresh-target rule after a reset, and
// the commit with its generation check and strictly rising activation times.
#include "nmos_receiver/staging.hpp"

#include <gtest/gtest.h>

#include "nmos_receiver/tai.hpp"
#include "support/config_documents.hpp"

namespace nmos_receiver {
namespace {

using nlohmann::json;

constexpr const char* kStagingNode = "3f1c9a52-1b7e-4c2d-9a3e-0d5b6c7e8f90";
constexpr const char* kSender = "10000001-8d7b-4c1e-9a55-0d2b6f1e9a01";

constexpr const char* kSdp =
    "v=0\r\n"
    "o=- 1 1 IN IP4 192.0.2.50\r\n"
    "s=Sender\r\n"
    "c=IN IP4 239.10.0.1/32\r\n"
    "t=0 0\r\n"
    "m=audio 5010 RTP/AVP 97\r\n"
    "a=rtpmap:97 L24/48000/2\r\n"
    "a=ptime:1\r\n"
    "a=ssrc:5555 cname:sender\r\n"
    "a=sendonly\r\n";

TEST(TransportSdp, TheGate) {
  struct Case {
    std::string text;
    const char* refusal;  // null: accepted
  };
  const std::string plain = "v=0\no=- 1 1 IN IP4 192.0.2.50\ns=S\nt=0 0\nm=audio 5 RTP/AVP 97\n";
  const Case cases[] = {
      {kSdp, nullptr},
      {"  v=0  \n\n  o=- 1 1 IN IP6 ::1\n s=S\r\n\r\nt=+0 0\nm=audio 5 RTP/AVP 97\n", nullptr},
      {std::string(16385, 'x'), "SDP exceeds 16384 bytes"},
      {"", "SDP must start with v=0"},
      {"v=1\n", "SDP must start with v=0"},
      {"o=- 1 1 IN IP4 a\nv=0\n", "SDP must start with v=0"},
      {plain + "t=1 2\n", "SDP requires one v, o, s and t session declaration"},
      {"v=0\no=- 1 1 IN IP4 a\ns=S\nt=0 0\n", "missing audio media"},
      {"v=0\no=- 1 1 IN IP4 a\ns=S\nm=audio 5 RTP/AVP 97\nt=0 0\n",
       "SDP session declarations must precede the media section"},
      {"v=0\ns=S\no=- 1 1 IN IP4 a\nt=0 0\nm=audio 5 RTP/AVP 97\n",
       "invalid SDP session declaration order or empty session name"},
      {"v=0\no=- 1 1 IN IP4 a\ns=   \nt=0 0\nm=audio 5 RTP/AVP 97\n",
       "invalid SDP session declaration order or empty session name"},
      {"v=0\no=- x 1 IN IP4 a\ns=S\nt=0 0\nm=audio 5 RTP/AVP 97\n", "malformed SDP origin"},
      {"v=0\no=- 1 1 IN IP4 a\ns=S\nt=0\nm=audio 5 RTP/AVP 97\n", "malformed SDP timing"},
      {plain + "a=ssrc:x\n", "invalid SDP SSRC"},
      {plain + "a=ssrc:7 cname:a\na=ssrc:7 label:b\na=ssrc:8\n",
       "multiple SDP SSRCs are unsupported"},
      {"v=0\no=- 1 1 IN IP4 a\ns=S\na=recvonly\nt=0 0\nm=audio 5 RTP/AVP 97\n",
       "transport SDP must describe an enabled sender, not inactive/recvonly media"},
      {plain + "a=inactive\n",
       "transport SDP must describe an enabled sender, not inactive/recvonly media"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto accepted = accept_transport_sdp(c.text);
    if (!c.refusal) {
      EXPECT_TRUE(accepted) << accepted.error().message;
    } else {
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error(), bad_request(c.refusal));
    }
  }
  EXPECT_EQ(accept_transport_sdp(kSdp).value(), std::optional<std::uint32_t>(5555));
  EXPECT_EQ(accept_transport_sdp(plain + "a=sendonly\n").value(), std::optional<std::uint32_t>());
  EXPECT_TRUE(accept_transport_sdp(plain + std::string(16384 - plain.size(), '\n')));
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    sources_ = test_support::config_with_sources(
                   {test_support::source_json("a"), test_support::source_json("b", 5006)})
                   .sources;
    sources_[1].leg_b = config::TransportLeg{{{239, 1, 2, 5}}, 5008, "eth1", {}};
    ReceiverDeployment d;
    d.node_id = kStagingNode;
    d.base_url = "http://192.0.2.1:8080";
    Slot a{"rx1", "a", {{192, 0, 2, 10}}, "02-00-00-00-00-01", std::nullopt};
    Slot b{"rx2",
           "b",
           {{192, 0, 2, 10}},
           "02-00-00-00-00-01",
           SlotLeg{"eth1", {{198, 51, 100, 7}}, "02-00-00-00-00-02"}};
    d.slots = {a, b};
    auto set = validate_deployment(kStagingNode, d, sources_, "100:0");
    ASSERT_TRUE(set) << set.error().message;
    set_ = std::move(*set);
    const auto node = *parse_canonical_uuid(kStagingNode);
    rx1_ = derive_uuid_v5(node, "tolvane:receiver:rx1");
    rx2_ = derive_uuid_v5(node, "tolvane:receiver:rx2");
  }

  const config::SourceConfig& durable(const std::string& id) {
    return set_.receivers.at(id).active_source;
  }
  std::expected<PreparedPatch, ReceiverError> prepare(const std::string& id, const json& body) {
    return prepare_patch(set_, id, body, durable(id));
  }
  ReceiverError refusal(const std::string& id, const json& body) {
    auto prepared = prepare(id, body);
    return prepared ? ReceiverError{"(prepared)", 0} : prepared.error();
  }
  json commit(const std::string& id, const json& body, const char* now = "200:0") {
    auto prepared = prepare(id, body);
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message);
    if (!prepared) return nullptr;
    auto committed = commit_patch(set_, *prepared, now);
    EXPECT_TRUE(committed) << (committed ? "" : committed.error().message);
    return committed ? *committed : json(nullptr);
  }

  std::vector<config::SourceConfig> sources_;
  OwnReceiverSet set_;
  std::string rx1_;
  std::string rx2_;
};

TEST_F(Staging, Refusals) {
  const json leg = json::object();
  struct Case {
    const char* name;
    bool redundant;
    json body;
    ReceiverError refusal;
  };
  const Case cases[] = {
      {"not an object", false, json::array(), bad_request("receiver PATCH must be an object")},
      {"unknown member",
       false,
       {{"x", 1}},
       bad_request("unknown or unsupported field in receiver PATCH")},
      {"scheduled",
       false,
       {{"activation", {{"mode", "activate_scheduled_relative"}, {"requested_time", "0:1"}}}},
       api_error(501,
                 "scheduled activation is not supported by this limited receiver implementation")},
      {"scheduled without time",
       false,
       {{"activation", {{"mode", "activate_scheduled_absolute"}}}},
       api_error(501,
                 "scheduled activation is not supported by this limited receiver implementation")},
      {"null mode with time",
       false,
       {{"activation", {{"mode", nullptr}, {"requested_time", "0:1"}}}},
       bad_request("requested_time must be null for immediate or null activation mode")},
      {"activation_time",
       false,
       {{"activation", {{"mode", nullptr}, {"activation_time", nullptr}}}},
       bad_request("unknown or unsupported field in activation")},
      {"no mode", false, {{"activation", json::object()}}, bad_request("activation requires mode")},
      {"bad mode",
       false,
       {{"activation", {{"mode", "now"}}}},
       bad_request("invalid activation mode")},
      {"activation not object",
       false,
       {{"activation", 1}},
       bad_request("activation must be an object")},
      {"params not array", false, {{"transport_params", leg}}, transport_params_array_error()},
      {"two legs on one",
       false,
       {{"transport_params", {leg, leg}}},
       bad_request("transport_params must match the deployment-fixed leg count")},
      {"leg member",
       false,
       {{"transport_params", {{{"vlan", 1}}}}},
       bad_request("unknown or unsupported field in transport leg")},
      {"ssrc too large",
       false,
       {{"transport_params", {{{"ext_tolvane_ssrc", 4294967296u}}}}},
       bad_request("ext_tolvane_ssrc must be an unsigned 32-bit integer or auto")},
      {"two policies",
       true,
       {{"transport_params", {{{"ext_tolvane_ssrc", "auto"}}, {{"ext_tolvane_ssrc", 1234}}}}},
       bad_request("redundant legs must use the same SSRC policy")},
      {"port 1023",
       false,
       {{"transport_params", {{{"destination_port", 1023}}}}},
       destination_port_error()},
      {"other interface",
       false,
       {{"transport_params", {{{"interface_ip", "192.0.2.11"}}}}},
       bad_request("interface_ip is outside this receiver's fixed interface constraint")},
      {"interface not text",
       false,
       {{"transport_params", {{{"interface_ip", 1}}}}},
       interface_ip_error()},
      {"unicast group",
       false,
       {{"transport_params", {{{"multicast_ip", "192.0.2.1"}}}}},
       bad_request("multicast_ip must be multicast or null")},
      {"bad group",
       false,
       {{"transport_params", {{{"multicast_ip", "x"}}}}},
       bad_request("multicast_ip must be IPv4 or null")},
      {"multicast source",
       false,
       {{"transport_params", {{{"source_ip", "239.0.0.1"}}}}},
       bad_request("source_ip must be unicast or null")},
      {"rtp text", false, {{"transport_params", {{{"rtp_enabled", "yes"}}}}}, rtp_enabled_error()},
      {"redundant one off",
       true,
       {{"transport_params", {{{"rtp_enabled", false}}, json::object()}}},
       bad_request(
           "redundant legs must be enabled and configured atomically with one SSRC policy")},
      {"json file",
       false,
       {{"transport_file", {{"data", "x"}, {"type", "application/json"}}}},
       api_error(415, "only application/sdp transport files are supported")},
      {"half null file",
       false,
       {{"transport_file", {{"data", "x"}, {"type", nullptr}}}},
       bad_request("transport_file requires data/type both strings or both null")},
      {"file member",
       false,
       {{"transport_file", {{"data", nullptr}, {"type", nullptr}, {"x", 1}}}},
       bad_request("unknown or unsupported field in transport_file")},
      {"bad sdp",
       false,
       {{"transport_file", {{"data", "v=1"}, {"type", "application/sdp"}}}},
       bad_request("SDP must start with v=0")},
      {"one-leg sdp on two",
       true,
       {{"transport_file", {{"data", kSdp}, {"type", "application/sdp"}}}},
       bad_request("SDP leg count must match the receiver deployment")},
      {"sender",
       false,
       {{"sender_id", "X"}},
       bad_request("sender_id must be a canonical RFC UUID or null")},
      {"master", false, {{"master_enable", 1}}, bad_request("master_enable must be a boolean")},
      {"too large",
       false,
       {{"sender_id", std::string(32760, 'x')}},
       api_error(413, "receiver PATCH exceeds 32768 bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.redundant ? rx2_ : rx1_, c.body), c.refusal);
  }
  EXPECT_EQ(prepare_patch(set_, "nope", json::object(), durable(rx1_)).error(), not_found());
  config::SourceConfig moved = durable(rx1_);
  moved.port = 6000;
  EXPECT_EQ(prepare_patch(set_, rx1_, json::object(), moved).error(),
            conflict("source changed since receiver state was synchronized"));
  EXPECT_EQ(set_.generation, 0u);
}

TEST_F(Staging, PortsInterfacesAndImmediateActivation) {
  const json staged = commit(
      rx1_, {{"transport_params", {{{"destination_port", "auto"}, {"interface_ip", "auto"}}}}});
  EXPECT_EQ(staged["transport_params"][0]["destination_port"], "auto");
  EXPECT_EQ(set_.receivers.at(rx1_).staged_source.port, 5004);
  // "auto" stays in the staged document, so it differs from the active one.
  EXPECT_TRUE(set_.receivers.at(rx1_).pending);

  const json moved = commit(rx1_, {{"transport_params", {{{"destination_port", 5020}}}}});
  EXPECT_TRUE(set_.receivers.at(rx1_).pending);
  EXPECT_EQ(moved["activation"], empty_activation());

  const json active = commit(
      rx1_,
      {{"sender_id", kSender},
       {"transport_params", {{{"destination_port", "auto"}, {"interface_ip", "192.0.2.10"}}}},
       {"activation", {{"mode", "activate_immediate"}}}},
      "50:0");
  // The TAI clock stands behind the receiver's version: one nanosecond past it.
  EXPECT_EQ(
      active["activation"],
      json::parse(
          R"({"activation_time":"100:1","mode":"activate_immediate","requested_time":null})"));
  const OwnReceiver& rx = set_.receivers.at(rx1_);
  EXPECT_EQ(rx.version, "100:1");
  EXPECT_EQ(rx.active["transport_params"][0]["destination_port"], 5004);
  EXPECT_EQ(rx.active["transport_params"][0]["interface_ip"], "192.0.2.10");
  EXPECT_EQ(rx.active["sender_id"], kSender);
  EXPECT_FALSE(rx.pending);
  EXPECT_EQ(set_.generation, 3u);
}

TEST_F(Staging, TransportFilesAndSsrcPolicies) {
  const json file = {{"data", kSdp}, {"type", "application/sdp"}};
  auto by_sdp = prepare(rx1_, {{"transport_file", file}});
  ASSERT_TRUE(by_sdp) << by_sdp.error().message;
  EXPECT_EQ(by_sdp->staged_source.ssrc, 5555u);
  EXPECT_FALSE(by_sdp->staged_source.ssrc_auto);
  EXPECT_EQ(by_sdp->staged_source.original_sdp, std::string(kSdp));
  EXPECT_EQ(by_sdp->staged_source.address, (config::Ipv4Address{{239, 10, 0, 1}}));
  EXPECT_EQ(by_sdp->staged_source.port, 5010);
  EXPECT_EQ(by_sdp->staged_source.label, "Studio");
  EXPECT_EQ(by_sdp->staged["transport_file"], file);
  EXPECT_FALSE(by_sdp->candidate);

  auto with_auto = prepare(
      rx1_, {{"transport_file", file}, {"transport_params", {{{"ext_tolvane_ssrc", "auto"}}}}});
  ASSERT_TRUE(with_auto) << with_auto.error().message;
  EXPECT_TRUE(with_auto->staged_source.ssrc_auto);
  EXPECT_EQ(with_auto->staged_source.ssrc, 0u);
  EXPECT_FALSE(with_auto->staged_source.original_sdp);
  EXPECT_EQ(with_auto->staged["transport_params"][0]["ext_tolvane_ssrc"], "auto");

  // The operator's programme maps must fit the new stream: channel 2 of a mono stream does not.
  OwnReceiver& rx = set_.receivers.at(rx1_);
  rx.active_source.programmes = {{"p1", "Right", {2}, common::ChannelLayout::Mono}};
  std::string mono = kSdp;
  mono.replace(mono.find("L24/48000/2"), 11, "L24/48000/1");
  const ReceiverError refused =
      refusal(rx1_, {{"transport_file", {{"data", mono}, {"type", "application/sdp"}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.message.starts_with(
      "replacement SDP is incompatible with existing operator programme maps or whole-source "
      "loudness layout; update or remove those declarations deliberately before changing "
      "transport: "))
      << refused.message;
  rx.active_source.programmes.clear();

  // An immediate activation of an enabled auto receiver starts a new learning epoch.
  auto immediate = prepare(rx1_, {{"transport_params", {{{"ext_tolvane_ssrc", "auto"}}}},
                                  {"activation", {{"mode", "activate_immediate"}}}});
  ASSERT_TRUE(immediate);
  ASSERT_TRUE(immediate->candidate);
  EXPECT_EQ(immediate->candidate->ssrc_epoch, durable(rx1_).ssrc_epoch + 1);
  set_.receivers.at(rx1_).active_source.ssrc_epoch = 9'007'199'254'740'991;
  EXPECT_EQ(refusal(rx1_, {{"transport_params", {{{"ext_tolvane_ssrc", "auto"}}}},
                           {"activation", {{"mode", "activate_immediate"}}}}),
            conflict("SSRC learning activation epoch exhausted"));
}

TEST_F(Staging, AResetReceiverNeedsAFreshTarget) {
  commit(rx1_, {{"transport_params", {{{"destination_port", 5020}}}}});
  ASSERT_TRUE(set_.receivers.at(rx1_).pending);
  auto sources = sources_;
  sources[0].label = "Renamed";
  ASSERT_TRUE(apply_receiver_config(set_, sources, "300:0"));
  ASSERT_TRUE(set_.receivers.at(rx1_).stale);
  const json activate = {{"mode", "activate_immediate"}};
  const ReceiverError stale = conflict(
      "local configuration changed after staging; submit a fresh transport target before "
      "activating");
  EXPECT_EQ(refusal(rx1_, {{"activation", activate}}), stale);
  EXPECT_EQ(
      refusal(rx1_, {{"activation", activate}, {"transport_params", {{{"rtp_enabled", true}}}}}),
      stale);
  commit(rx1_, {{"activation", activate}, {"transport_params", {{{"destination_port", 5020}}}}});
  EXPECT_FALSE(set_.receivers.at(rx1_).stale);
  EXPECT_EQ(set_.receivers.at(rx1_).active_source.port, 5020);
}

TEST_F(Staging, ACommitAfterTheStateMovedIsRefused) {
  auto first = prepare(rx1_, {{"master_enable", false}});
  auto second = prepare(rx1_, {{"transport_params", {{{"destination_port", 5030}}}}});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(commit_patch(set_, *first, "200:0"));
  const OwnReceiver before = set_.receivers.at(rx1_);
  EXPECT_EQ(commit_patch(set_, *second, "200:0").error(),
            conflict("receiver state changed during preparation; retry the PATCH"));
  EXPECT_EQ(set_.receivers.at(rx1_).staged, before.staged);
  EXPECT_EQ(set_.generation, 1u);
  EXPECT_EQ(commit_patch(set_, *second, "x").error(),
            bad_request("timestamp must be TAI seconds:nanoseconds"));
}

// The learning epoch stops at 2^53 - 1: the last activation that may learn takes it, every later
// one is refused until the epoch changes, and only activations that learn are refused.
TEST_F(Staging, SsrcLearningEpochLimit) {
  const json learn = {{"transport_params", {{{"ext_tolvane_ssrc", "auto"}}}},
                      {"activation", {{"mode", "activate_immediate"}}}};
  OwnReceiver& rx = set_.receivers.at(rx1_);
  rx.active_source.ssrc_epoch = 9'007'199'254'740'990;
  auto last = prepare(rx1_, learn);
  ASSERT_TRUE(last) << last.error().message;
  ASSERT_TRUE(last->candidate);
  EXPECT_EQ(last->candidate->ssrc_epoch, 9'007'199'254'740'991u);

  rx.active_source.ssrc_epoch = 9'007'199'254'740'991;
  const ReceiverError refused = refusal(rx1_, learn);
  EXPECT_EQ(refused, ssrc_learning_epoch_exhausted());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.message, "SSRC learning activation epoch exhausted");
  EXPECT_EQ(refused.message.size(), 40u);
  EXPECT_EQ(durable(rx1_).ssrc_epoch, 9'007'199'254'740'991u);

  // An activation with an exact SSRC, or a PATCH that only stages, learns nothing and is not
  // refused for the epoch.
  auto exact = prepare(rx1_, {{"transport_params", {{{"ext_tolvane_ssrc", 4242}}}},
                              {"activation", {{"mode", "activate_immediate"}}}});
  ASSERT_TRUE(exact) << exact.error().message;
  ASSERT_TRUE(exact->candidate);
  EXPECT_FALSE(exact->candidate->ssrc_auto);
  auto staged = prepare(rx1_, {{"transport_params", {{{"ext_tolvane_ssrc", "auto"}}}}});
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_FALSE(staged->candidate);
}

}  // namespace
}  // namespace nmos_receiver
