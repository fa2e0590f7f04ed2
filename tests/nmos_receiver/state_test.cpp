// The own receivers: TAI texts and versions, identifiers, the deployment validation's refusals
// and the advertised endpoint, synchronisation with a configuration's sources, and the IS-04 and
// IS-05 documents built from the set.
#include "nmos_receiver/state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nmos_receiver/documents.hpp"
#include "nmos_receiver/tai.hpp"
#include "support/config_documents.hpp"

namespace nmos_receiver {
namespace {

using nlohmann::json;

constexpr const char* kNode = "3f1c9a52-1b7e-4c2d-9a3e-0d5b6c7e8f90";
constexpr const char* kNow = "1700000000:5";

config::SourceConfig unicast_source(std::string_view id, std::string_view address) {
  config::SourceConfig source =
      test_support::config_with_sources({test_support::source_json(id)}).sources.front();
  source.address = *config::parse_ipv4_address(address);
  return source;
}

Slot make_slot(std::string name, std::string source, std::string ip = "192.0.2.10",
               std::string mac = "02-00-00-00-00-01") {
  Slot slot;
  slot.name = std::move(name);
  slot.source_id = std::move(source);
  slot.interface_ip = *config::parse_ipv4_address(ip);
  slot.interface_mac = std::move(mac);
  return slot;
}

ReceiverDeployment make_deployment(std::vector<Slot> slots) {
  ReceiverDeployment d;
  d.node_id = kNode;
  d.base_url = "http://192.0.2.1:8080/";
  d.slots = std::move(slots);
  return d;
}

std::vector<config::SourceConfig> two_sources() {
  return test_support::config_with_sources(
             {test_support::source_json("a"), test_support::source_json("b", 5006)})
      .sources;
}

TEST(OwnReceiverTai, TimestampsAndVersions) {
  struct Case {
    const char* text;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      {"17:5", nullptr},
      {"17:000000005", nullptr},
      {"17", "timestamp must be TAI seconds:nanoseconds"},
      {"17:5:1", "invalid TAI timestamp"},
      {"+17:5", "invalid TAI timestamp"},
      {":5", "invalid TAI timestamp"},
      {"18446744073709551616:0", "invalid TAI seconds"},
      {"1:4294967296", "invalid TAI nanoseconds"},
      {"1:1000000000", "TAI nanoseconds must be below one billion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_tai_timestamp(c.text);
    if (!c.refusal) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(tai_text(*parsed), "17:5");
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), bad_request(c.refusal));
    }
  }
  EXPECT_EQ(next_resource_version("5:999999999", "5:0"), "6:0");
  EXPECT_EQ(next_resource_version("5:999999999", "7:3"), "7:3");
  EXPECT_EQ(next_resource_version("5:10", "5:10"), "5:11");
  EXPECT_EQ(next_resource_version("18446744073709551615:999999999", "1:0").error(),
            bad_request("resource timestamp exhausted"));
  EXPECT_FALSE(unavailable_tai_source());
  EXPECT_EQ(unavailable_tai_source().error(), kTaiSourceUnavailable);
}

TEST(OwnReceiverRules, IdentifiersTextsAndAddresses) {
  EXPECT_TRUE(parse_canonical_uuid(kNode));
  for (const char* bad :
       {"3F1C9A52-1B7E-4C2D-9A3E-0D5B6C7E8F90", "3f1c9a52-1b7e-6c2d-9a3e-0d5b6c7e8f90",
        "3f1c9a52-1b7e-4c2d-ca3e-0d5b6c7e8f90", "3f1c9a52"})
    EXPECT_FALSE(parse_canonical_uuid(bad)) << bad;
  // RFC 4122 appendix: the DNS namespace and "www.example.com" name this version-5 identifier.
  const auto dns = parse_canonical_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns);
  EXPECT_EQ(derive_uuid_v5(*dns, "www.example.com"), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_TRUE(is_bounded_text(std::string(128, 'x'), 128));
  EXPECT_FALSE(is_bounded_text(std::string(129, 'x'), 128));
  EXPECT_FALSE(is_bounded_text("", 128));
  EXPECT_FALSE(is_bounded_text("a\tb", 128));
  EXPECT_FALSE(is_bounded_text("a\xc2\x85", 128));
  EXPECT_TRUE(is_bounded_text("Studio \xc3\xa9", 128));
  EXPECT_TRUE(is_lowercase_mac("00-1b-21-0a-4c-7e"));
  EXPECT_FALSE(is_lowercase_mac("00:1b:21:0a:4c:7e"));
  EXPECT_FALSE(is_lowercase_mac("00-1B-21-0a-4c-7e"));
}

TEST(OwnReceiverDeployment, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(ReceiverDeployment&, std::vector<config::SourceConfig>&)> change;
    ReceiverError refusal;
  };
  const Case cases[] = {
      {"upper-case node",
       [](auto& d, auto&) { d.node_id = "3F1C9A52-1B7E-4C2D-9A3E-0D5B6C7E8F90"; },
       bad_request("node identity must be a canonical RFC UUID (version 1 through 5)")},
      {"long label", [](auto& d, auto&) { d.label = std::string(129, 'x'); },
       bad_request("node label must contain 1..128 bytes without controls")},
      {"no slots", [](auto& d, auto&) { d.slots.clear(); },
       bad_request("configure at least one explicit receiver slot")},
      {"base path", [](auto& d, auto&) { d.base_url = "http://192.0.2.1/x"; },
       bad_request("base_url must be an http(s) origin without credentials, path, query or "
                   "fragment")},
      {"base query", [](auto& d, auto&) { d.base_url = "http://192.0.2.1/?q"; },
       bad_request("base_url must be an http(s) origin without credentials, path, query or "
                   "fragment")},
      {"base user", [](auto& d, auto&) { d.base_url = "http://u@192.0.2.1"; },
       bad_request("base_url must be an http(s) origin without credentials, path, query or "
                   "fragment")},
      {"base port 0", [](auto& d, auto&) { d.base_url = "http://192.0.2.1:0"; },
       bad_request("base_url must be an http(s) origin without credentials, path, query or "
                   "fragment")},
      {"base not a URL", [](auto& d, auto&) { d.base_url = "not a url"; },
       bad_request("invalid advertised base URL")},
      {"same name", [](auto& d, auto&) { d.slots[1].name = d.slots[0].name; },
       bad_request("receiver slot names and source IDs must be unique, names 1..64 bytes without "
                   "controls")},
      {"same source", [](auto& d, auto&) { d.slots[1].source_id = "a"; },
       bad_request("receiver slot names and source IDs must be unique, names 1..64 bytes without "
                   "controls")},
      {"multicast interface",
       [](auto& d, auto&) {
         d.slots[0].interface_ip = {{239, 0, 0, 1}};
       },
       bad_request("each slot needs a fixed unicast IPv4 interface address and real lowercase "
                   "hyphen-separated MAC")},
      {"missing source", [](auto& d, auto&) { d.slots[0].source_id = "z"; },
       conflict("receiver slot source z does not exist")},
      {"duplicated source", [](auto&, auto& s) { s.push_back(s[0]); },
       conflict("receiver source ID is duplicated")},
      {"two MACs on eth0", [](auto& d, auto&) { d.slots[1].interface_mac = "02-00-00-00-00-09"; },
       bad_request("slots on the same interface must declare the same MAC")},
      {"unicast elsewhere",
       [](auto&, auto& s) {
         s[0].address = {{192, 0, 2, 99}};
       },
       bad_request("unicast receive address must equal the receiver's fixed interface_ip")},
      {"leg B without source leg",
       [](auto& d, auto&) {
         d.slots[0].leg_b = SlotLeg{"eth1", {{198, 51, 100, 1}}, "02-00-00-00-00-02"};
       },
       conflict("redundant source/interface binding is deployment-fixed")},
      {"source leg without slot leg",
       [](auto&, auto& s) {
         s[0].leg_b = config::TransportLeg{{{239, 1, 2, 4}}, 5004, "eth1", {}};
       },
       conflict("redundant source/interface binding is deployment-fixed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverDeployment d = make_deployment({make_slot("rx1", "a"), make_slot("rx2", "b")});
    auto sources = two_sources();
    c.change(d, sources);
    auto set = validate_deployment(d.node_id, d, sources, kNow);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.refusal);
  }
  ReceiverDeployment d = make_deployment({make_slot("rx1", "a")});
  EXPECT_EQ(validate_deployment(kNode, d, two_sources(), "5").error(),
            bad_request("timestamp must be TAI seconds:nanoseconds"));
}

TEST(OwnReceiverDeployment, TheSetAndItsEndpoint) {
  struct Case {
    const char* base;
    const char* stored;
    json endpoint;
  };
  const Case cases[] = {
      {"http://192.0.2.1:8080/",
       "http://192.0.2.1:8080",
       {{"host", "192.0.2.1"}, {"port", 8080}, {"protocol", "http"}, {"authorization", true}}},
      {"https://Node.Example",
       "https://node.example",
       {{"host", "node.example"}, {"port", 443}, {"protocol", "https"}, {"authorization", true}}},
      {"http://[2001:db8::1]:80",
       "http://[2001:db8::1]",
       {{"host", "2001:db8::1"}, {"port", 80}, {"protocol", "http"}, {"authorization", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ReceiverDeployment d = make_deployment({make_slot("rx1", "a")});
    d.base_url = c.base;
    auto set = validate_deployment(kNode, d, two_sources(), kNow);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(set->base_url, c.stored);
    EXPECT_EQ(set->endpoint, c.endpoint);
  }
  ReceiverDeployment d = make_deployment({make_slot("rx1", "a"), make_slot("rx2", "b")});
  auto set = validate_deployment(kNode, d, two_sources(), kNow);
  ASSERT_TRUE(set);
  const auto node = *parse_canonical_uuid(kNode);
  EXPECT_EQ(set->device_id, derive_uuid_v5(node, "tolvane:device:monitor"));
  ASSERT_TRUE(set->receivers.contains(derive_uuid_v5(node, "tolvane:receiver:rx1")));
  EXPECT_EQ(set->generation, 0u);
  const OwnReceiver& rx1 = set->receivers.at(derive_uuid_v5(node, "tolvane:receiver:rx1"));
  EXPECT_EQ(rx1.version, kNow);
  EXPECT_EQ(rx1.staged, rx1.active);
  EXPECT_EQ(
      rx1.staged,
      json::parse(R"({"activation":{"activation_time":null,"mode":null,"requested_time":null},)"
                  R"("master_enable":true,"sender_id":null,)"
                  R"("transport_file":{"data":null,"type":null},)"
                  R"("transport_params":[{"destination_port":5004,"ext_tolvane_ssrc":1234,)"
                  R"("interface_ip":"192.0.2.10","multicast_ip":"239.1.2.3",)"
                  R"("rtp_enabled":true,"source_ip":null}]})"));
}

TEST(OwnReceiverSync, ChangesAreAllOrNothingAndRaiseTheGeneration) {
  ReceiverDeployment d = make_deployment({make_slot("rx1", "a"), make_slot("rx2", "b")});
  auto set = validate_deployment(kNode, d, two_sources(), kNow);
  ASSERT_TRUE(set);
  // The same sources: nothing changes.
  ASSERT_TRUE(apply_receiver_config(*set, two_sources(), "1700000001:0"));
  EXPECT_EQ(set->generation, 0u);
  // A label change re-versions the receiver and resets its documents; a stale flag follows a
  // pending change.
  auto sources = two_sources();
  sources[0].label = "Renamed";
  OwnReceiver& rx1 = set->receivers.begin()->second.slot.source_id == "a"
                         ? set->receivers.begin()->second
                         : std::next(set->receivers.begin())->second;
  rx1.pending = true;
  ASSERT_TRUE(apply_receiver_config(*set, sources, "1699999999:0"));
  EXPECT_EQ(set->generation, 1u);
  EXPECT_EQ(rx1.active_source.label, "Renamed");
  EXPECT_EQ(rx1.version, "1700000000:6");
  EXPECT_TRUE(rx1.stale);
  EXPECT_FALSE(rx1.pending);
  // Another media interface is refused and nothing moves.
  sources[1].media_interface = "eth9";
  sources[0].label = "Again";
  EXPECT_EQ(
      apply_receiver_config(*set, sources, "1700000002:0").error(),
      conflict("receiver source/interface binding is deployment-fixed; restart with a revised "
               "deployment to change it"));
  EXPECT_EQ(rx1.active_source.label, "Renamed");
  EXPECT_EQ(set->generation, 1u);
  EXPECT_EQ(apply_receiver_config(*set, sources, "x").error(),
            bad_request("timestamp must be TAI seconds:nanoseconds"));
}

TEST(OwnReceiverDocuments, NodeDeviceReceiversAndConstraints) {
  ReceiverDeployment d = make_deployment({make_slot("rx1", "a"), make_slot("rx2", "b")});
  auto sources = two_sources();
  sources[1].leg_b = config::TransportLeg{{{239, 1, 2, 5}}, 5008, "eth1", {}};
  d.slots[1].leg_b = SlotLeg{"eth1", {{198, 51, 100, 7}}, "02-00-00-00-00-02"};
  auto set = validate_deployment(kNode, d, sources, kNow);
  ASSERT_TRUE(set) << set.error().message;
  const json node = node_document(*set);
  EXPECT_EQ(node["href"], "http://192.0.2.1:8080/x-nmos/node/v1.3/");
  EXPECT_EQ(node["interfaces"],
            json::parse(R"([{"chassis_id":null,"name":"eth0","port_id":"02-00-00-00-00-01"},)"
                        R"({"chassis_id":null,"name":"eth1","port_id":"02-00-00-00-00-02"}])"));
  EXPECT_EQ(node["api"]["versions"], json::array({"v1.3"}));
  const json device = device_document(*set);
  EXPECT_EQ(device["controls"][0]["href"], "http://192.0.2.1:8080/x-nmos/connection/v1.1/");
  EXPECT_EQ(device["node_id"], kNode);
  EXPECT_EQ(device["receivers"].size(), 2u);
  const std::vector<std::string> ids = receiver_ids(*set);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_LT(ids[0], ids[1]);
  for (const std::string& id : ids) {
    const json receiver = *receiver_document(*set, id);
    EXPECT_EQ(receiver["device_id"], set->device_id);
    EXPECT_EQ(receiver["subscription"], json::parse(R"({"active":true,"sender_id":null})"));
    const json constraints = *constraints_document(*set, id);
    const bool redundant = set->receivers.at(id).slot.leg_b.has_value();
    ASSERT_EQ(constraints.size(), redundant ? 2u : 1u);
    EXPECT_EQ(constraints[0]["interface_ip"]["enum"], json::array({"192.0.2.10", "auto"}));
    if (redundant) {
      EXPECT_EQ(constraints[1]["interface_ip"]["enum"], json::array({"198.51.100.7", "auto"}));
      EXPECT_EQ(receiver["interface_bindings"], json::array({"eth0", "eth1"}));
    }
  }
  // Master enabled but RTP off in leg A: no subscription, whatever the sender.
  OwnReceiver& first = set->receivers.at(ids[0]);
  first.active["transport_params"][0]["rtp_enabled"] = false;
  first.active["sender_id"] = "10000001-8d7b-4c1e-9a55-0d2b6f1e9a01";
  EXPECT_EQ((*receiver_document(*set, ids[0]))["subscription"],
            json::parse(R"({"active":false,"sender_id":null})"));
  EXPECT_EQ(receiver_document(*set, "nope").error(), not_found());
  EXPECT_EQ(staged_document(*set, "nope").error().message, "Unknown own receiver");
}

}  // namespace
}  // namespace nmos_receiver
