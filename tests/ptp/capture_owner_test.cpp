// The capture owner's session over a real engine fed crafted datagrams: the documents it reads
// pass the document rules, their sequences run on, the continuity check refuses foreign or
// stale documents, and the document rules refuse each broken document of the table.
#include "ptp/capture_owner.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <vector>

#include "support/ptp_messages.hpp"

namespace ptp {
namespace {

using test_support::ptp_message;
using test_support::PtpMessageSpec;

config::PacketObserverConfig observer_settings() {
  config::PacketObserverConfig c;
  c.enabled = true;
  c.interface = "lo";
  return c;
}

PtpDatagram datagram_for(const std::vector<std::uint8_t>& bytes, std::uint64_t now,
                         const char* group = "224.0.1.129") {
  PtpDatagram d;
  d.length = bytes.size();
  d.observed_ns = now;
  d.source = ::inet_addr("10.0.0.2");
  d.destination = ::inet_addr(group);
  d.interface_index = 1;
  d.source_port = 319;
  d.destination_port = 319;
  return d;
}

void feed(EngineSession& session, const PtpMessageSpec& spec) {
  const auto bytes = ptp_message(spec);
  const auto now = read_observation_clock();
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(feed_datagram(session, bytes, bytes.size(), datagram_for(bytes, *now)).has_value());
}

// A session with one peer that sent a Sync, its Follow_Up and an Announce.
EngineSession busy_session() {
  auto session = start_engine_session(observer_settings(), 1);
  EXPECT_TRUE(session.has_value()) << session.error();
  PtpMessageSpec s;
  s.sequence = 3;
  feed(*session, s);
  s.message_type = 8;
  s.flags = 0;
  feed(*session, s);
  s.message_type = 11;
  feed(*session, s);
  return std::move(*session);
}

TEST(PtpCaptureOwner, SessionDocumentsPassTheRulesInSequence) {
  EXPECT_TRUE(engine_layout_matches());
  EngineSession session = busy_session();
  std::vector<CaptureEvent> published;
  ASSERT_TRUE(publish_snapshots(session, [&](const CaptureEvent& e) { published.push_back(e); }));
  ASSERT_EQ(published.size(), 2u);
  const auto& global = std::get<TelemetrySnapshot>(published[0]);
  const auto& peer = std::get<TelemetrySnapshot>(published[1]);
  EXPECT_FALSE(global.channel.has_value());
  EXPECT_EQ(global.channel_bound, 1u);
  EXPECT_EQ(peer.channel, 0u);
  EXPECT_EQ(peer.document->sequence, global.document->sequence + 1);
  EXPECT_EQ(peer.counters[0], 2u);  // received
  EXPECT_EQ(global.document->schema, kPacketSchemaV2);
  EXPECT_EQ(global.document->scope.transport, kTransportMulticastUdp);
  EXPECT_EQ(global.document->parse_counts[0], 3u);
  ASSERT_TRUE(peer.document->peer.has_value());
  const PacketPeer& p = *peer.document->peer;
  EXPECT_EQ(p.destination_address, "e0000181");
  EXPECT_EQ(p.source_port_identity, "a2cc91fffea114d40001");
  EXPECT_EQ(p.grandmaster_identity, "a2cc91fffea114d4");
  EXPECT_EQ(p.streams[0].unique_packets, 1u);
  EXPECT_EQ(p.streams[0].clock_chain_breaks, 1u);
  EXPECT_EQ(p.unknown_pairs, 1u);  // settled at the tick; coverage is never complete
  EXPECT_TRUE(check_packet_document(*global.document));
  EXPECT_TRUE(check_packet_document(*peer.document));

  // A second round: the sequence runs on, no drops.
  published.clear();
  ASSERT_TRUE(publish_snapshots(session, [&](const CaptureEvent& e) { published.push_back(e); }));
  EXPECT_EQ(std::get<TelemetrySnapshot>(published[1]).counters,
            (std::array<std::uint64_t, 3>{4, 0, 0}));
}

TEST(PtpCaptureOwner, ContinuityCheck) {
  EngineSession session = busy_session();
  auto first = read_snapshot(session, -1);
  ASSERT_TRUE(first.has_value()) << first.error();
  PtpPacketObservation stale = *first;
  EXPECT_FALSE(accept_snapshot(session, stale, true));  // the same sequence again
  PtpPacketObservation foreign = *first;
  foreign.sequence += 5;
  foreign.session_id += 1;
  EXPECT_FALSE(accept_snapshot(session, foreign, true));
  PtpPacketObservation ahead = *first;
  ahead.sequence += 3;
  EXPECT_FALSE(accept_snapshot(session, ahead, false));  // failed the rules
  EXPECT_TRUE(accept_snapshot(session, ahead, true));
  EXPECT_EQ(session.delivery_drops, 2u);
  EXPECT_EQ(session.received, 2u);
  EXPECT_EQ(session.rejected, 3u);
  EXPECT_EQ(read_snapshot(session, 5).error(), kSnapshotUnavailable);
}

TEST(PtpCaptureOwner, StartRefusesABadScope) {
  config::PacketObserverConfig bad = observer_settings();
  bad.interface = "has space";
  EXPECT_EQ(start_engine_session(bad, 1).error(), kScopeRejected);
  EXPECT_EQ(start_engine_session(observer_settings(), 0).error(), kScopeRejected);
  auto a = next_session_identity();
  auto b = next_session_identity();
  ASSERT_TRUE(a && b);
  EXPECT_GT(*b, *a);
}

TEST(PtpCaptureOwner, FeedRefusesAWrongExtent) {
  EngineSession session = busy_session();
  PtpMessageSpec s;
  const auto bytes = ptp_message(s);
  PtpDatagram d = datagram_for(bytes, *read_observation_clock());
  d.length = bytes.size() - 1;
  EXPECT_EQ(feed_datagram(session, bytes, bytes.size(), d).error(), kReceiveExtentMismatch);
  d = datagram_for(bytes, 1);  // before the engine's last observation
  EXPECT_EQ(feed_datagram(session, bytes, bytes.size(), d).error(), kIngressRejected);
}

TEST(PtpPacketDocument, RulesRefuseBrokenDocuments) {
  EngineSession session = busy_session();
  ASSERT_TRUE(publish_snapshots(session, [](const CaptureEvent&) {}));
  auto global = read_snapshot(session, -1);
  auto peer = read_snapshot(session, 0);
  ASSERT_TRUE(global && peer);
  ASSERT_TRUE(check_packet_document(*global));
  ASSERT_TRUE(check_packet_document(*peer));

  struct Case {
    const char* name;
    bool on_peer;
    void (*change)(PtpPacketObservation&);
  };
  const Case cases[] = {
      {"v2 transport with v1 schema", false,
       [](PtpPacketObservation& d) { d.schema = std::string(kPacketSchemaV1); }},
      {"v1 with namespace 0", false,
       [](PtpPacketObservation& d) {
         d.schema = std::string(kPacketSchemaV1);
         d.scope.transport = std::string(kTransportEthernet);
         d.scope.interface_generation = 1;
       }},
      {"global with a peer", false, [](PtpPacketObservation& d) { d.peer.emplace(); }},
      {"slot equals count", true, [](PtpPacketObservation& d) { d.peer_slot = d.peer_count; }},
      {"sequence 0", false, [](PtpPacketObservation& d) { d.sequence = 0; }},
      {"v2 complete coverage", false, [](PtpPacketObservation& d) { d.coverage.complete = true; }},
      {"interval past observation", false,
       [](PtpPacketObservation& d) { d.coverage.interval_end_ns = d.observation_ns + 1; }},
      {"pending pairs 129", false, [](PtpPacketObservation& d) { d.pending_pairs = 129; }},
      {"wire mapping status", false, [](PtpPacketObservation& d) { d.wire_mapping.status = 2; }},
      {"wire mapping window", false,
       [](PtpPacketObservation& d) { d.wire_mapping.window_end_ns = d.observation_ns + 1; }},
      {"vlan on v2", false, [](PtpPacketObservation& d) { d.scope.vlan_id = 5; }},
      {"unique above packets", true,
       [](PtpPacketObservation& d) {
         d.peer->streams[0].packets = 3;
         d.peer->streams[0].unique_packets = 4;
       }},
      {"fact without packets", true,
       [](PtpPacketObservation& d) {
         d.peer->streams[1].packets = 0;
         d.peer->streams[1].duplicates = 0;
         d.peer->streams[1].unique_packets = 0;
         d.peer->streams[1].observed = false;
       }},
      {"sync length 43", true,
       [](PtpPacketObservation& d) {
         d.peer->streams[0].last_accepted_packet->message_length = 43;
       }},
      {"announce fact without announce", true,
       [](PtpPacketObservation& d) { d.peer->streams[2].last_accepted_packet->announce.reset(); }},
      {"observed announce without grandmaster", true,
       [](PtpPacketObservation& d) { d.peer->grandmaster_identity.reset(); }},
      {"unicast destination on v2", true,
       [](PtpPacketObservation& d) { d.peer->destination_kind = 1; }},
      {"upper-case identity", true,
       [](PtpPacketObservation& d) { d.peer->source_port_identity = "A2CC91FFFEA114D40001"; }},
      {"pairing rule", true, [](PtpPacketObservation& d) { d.peer->pairing.rule = 2; }},
      {"silence profile", true,
       [](PtpPacketObservation& d) { d.peer->streams[0].silence.profile = 1; }},
      {"mean on v2", true,
       [](PtpPacketObservation& d) { d.peer->streams[0].mean_available = true; }},
      {"odd tlv length", true,
       [](PtpPacketObservation& d) {
         d.peer->streams[0].last_accepted_packet->tlvs.push_back({3, 5});
       }},
      {"fact from another domain", true,
       [](PtpPacketObservation& d) { d.peer->streams[0].last_accepted_packet->domain = 9; }},
  };
  for (const Case& c : cases) {
    PtpPacketObservation d = c.on_peer ? *peer : *global;
    c.change(d);
    EXPECT_FALSE(check_packet_document(d)) << c.name;
  }
}

TEST(PtpPacketDocument, ScopeAndFindingRules) {
  struct ScopeCase {
    ObservationScope scope;
    bool valid;
  };
  const ScopeCase scopes[] = {
      {{"darwin_ipv4_multicast_udp", 0, 0, 3, "en0", std::nullopt}, true},
      {{"darwin_ipv4_multicast_udp", 1, 0, 3, "en0", std::nullopt}, false},
      {{"darwin_ipv4_multicast_udp", 0, 0, 0, "en0", std::nullopt}, false},
      {{"ethernet_ipv4_udp", 4, 2, 3, "eth0.12", 12}, true},
      {{"ethernet_ipv4_udp", 4, 2, 3, "eth0", 4095}, false},
      {{"ethernet_ipv4_udp", 0, 2, 3, "eth0", std::nullopt}, false},
      {{"ethernet_ipv4_udp", 4, 0, 3, "eth0", std::nullopt}, false},
      {{"raw", 0, 0, 3, "eth0", std::nullopt}, false},
      {{"darwin_ipv4_multicast_udp", 0, 0, 3, "", std::nullopt}, false},
      {{"darwin_ipv4_multicast_udp", 0, 0, 3, "sixteen-chars-xx", std::nullopt}, false},
      {{"darwin_ipv4_multicast_udp", 0, 0, 3, "a b", std::nullopt}, false},
  };
  for (const ScopeCase& c : scopes)
    EXPECT_EQ(check_capture_scope(c.scope), c.valid)
        << c.scope.transport << " " << c.scope.interface_name;

  const ObservationCondition good{3, 1, 0, 4, 5, 0, 0, false, 0, 0, 0, 0, 0};
  EXPECT_TRUE(check_finding(good, 3, 0, 10));
  EXPECT_FALSE(check_finding(good, 2, 0, 10));
  EXPECT_FALSE(check_finding(good, 3, 1, 10));
  ObservationCondition window = good;
  window.window_start_ns = 5;
  window.window_end_ns = 4;
  EXPECT_FALSE(check_finding(window, 3, 0, 10));
  ObservationCondition reason = good;
  reason.reason = 10;
  EXPECT_FALSE(check_finding(reason, 3, 0, 10));
  ObservationCondition basis = good;
  basis.basis = 0;
  EXPECT_FALSE(check_finding(basis, 3, 0, 10));
}

}  // namespace
}  // namespace ptp
