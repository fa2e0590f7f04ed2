// The PTP capture engine over crafted datagrams: parse statuses, peers and their capacity,
// sequence tracking, two-step pairing and its settling at the tick, grandmaster changes, the
// snapshot's slots and sequence, and the refusals of ingest and tick.
#include "ptp_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/ptp_messages.hpp"

namespace ptp_engine_test {
namespace {

using test_support::ptp_message;
using test_support::PtpMessageSpec;

constexpr std::uint64_t kStart = 1'000'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;
// 224.0.1.129 and 10.0.0.2 in network byte order.
const std::uint32_t kGroup = [] {
  const std::uint8_t b[4] = {224, 0, 1, 129};
  std::uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}();
const std::uint32_t kSender = [] {
  const std::uint8_t b[4] = {10, 0, 0, 2};
  std::uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}();

struct EngineFree {
  void operator()(ptp_engine* e) const { ptp_engine_destroy(e); }
};
using Engine = std::unique_ptr<ptp_engine, EngineFree>;

Engine make_engine(std::uint64_t now = kStart) {
  ptp_engine_config config;
  ptp_engine_default_config(&config, 7, 7, 0, 2, "veth0");
  return Engine(ptp_engine_create(&config, now));
}

ptp_message_facts ingest(ptp_engine* e, const std::vector<std::uint8_t>& bytes,
                         std::uint64_t now = kStart, std::int32_t* rc = nullptr) {
  ptp_message_facts facts{};
  facts.size = sizeof facts;
  const std::int32_t result =
      ptp_engine_ingest(e, bytes.data(), bytes.size(), kSender, kGroup, 319, 319, now, &facts);
  if (rc) *rc = result;
  EXPECT_EQ(result, rc ? result : 0);
  return facts;
}

ptp_snapshot snapshot(ptp_engine* e, std::int32_t slot) {
  ptp_snapshot s{};
  EXPECT_EQ(ptp_engine_snapshot(e, slot, &s), 0);
  return s;
}

PtpMessageSpec sync(std::uint16_t sequence) {
  PtpMessageSpec s;
  s.sequence = sequence;
  return s;
}

TEST(PtpEngine, CreateRefusesBrokenConfigurationsAndFitsItsBlock) {
  EXPECT_LE(ptp_engine_state_bytes(), std::size_t{PTP_ENGINE_STATE_LIMIT});
  EXPECT_EQ(ptp_engine_layout(PTP_ENGINE_LAYOUT_VALUES), -1);
  EXPECT_EQ(ptp_engine_layout(0), static_cast<std::int64_t>(sizeof(ptp_engine_config)));
  struct Case {
    const char* name;
    void (*change)(ptp_engine_config&);
  };
  const Case cases[] = {
      {"version", [](ptp_engine_config& c) { c.version = 2; }},
      {"profile", [](ptp_engine_config& c) { c.profile = 2; }},
      {"peers 0", [](ptp_engine_config& c) { c.peer_capacity = 0; }},
      {"peers 33", [](ptp_engine_config& c) { c.peer_capacity = 33; }},
      {"pending 129", [](ptp_engine_config& c) { c.pending_pair_capacity = 129; }},
      {"events 65", [](ptp_engine_config& c) { c.event_capacity = 65; }},
      {"expiry 0", [](ptp_engine_config& c) { c.pair_expiry_ns = 0; }},
      {"cadence", [](ptp_engine_config& c) { c.cadence_min_ns[1] = 5; }},
      {"pairing rule", [](ptp_engine_config& c) { c.pairing_rule = 2; }},
      {"clear count", [](ptp_engine_config& c) { c.clear_count = 0; }},
      {"reserved", [](ptp_engine_config& c) { c.reserved[0] = 1; }},
      {"index", [](ptp_engine_config& c) { c.interface_index = 0; }},
      {"name", [](ptp_engine_config& c) { std::memset(c.interface_name, 'a', 16); }},
  };
  for (const Case& c : cases) {
    ptp_engine_config config;
    ptp_engine_default_config(&config, 1, 1, 0, 2, "veth0");
    c.change(config);
    EXPECT_EQ(ptp_engine_create(&config, kStart), nullptr) << c.name;
  }
  ptp_engine_config config;
  ptp_engine_default_config(&config, 1, 1, 0, 2, "veth0");
  EXPECT_EQ(ptp_engine_create(&config, 0), nullptr);
  EXPECT_NE(make_engine(), nullptr);
}

TEST(PtpEngine, ParseStatuses) {
  auto announce = [] {
    PtpMessageSpec s;
    s.message_type = 11;
    return s;
  };
  struct Case {
    const char* name;
    PtpMessageSpec spec;
    int status;
    bool counted_type;  // adds to the message count of its type
  };
  std::vector<Case> cases;
  cases.push_back({"sync", sync(1), 0, true});
  {
    PtpMessageSpec s = sync(1);
    s.datagram_bytes = 33;
    cases.push_back({"33 bytes", s, 1, false});
  }
  {
    PtpMessageSpec s = sync(1);
    s.version_byte = 0x12;
    cases.push_back({"v2.1", s, 5, true});
  }
  {
    PtpMessageSpec s = sync(1);
    s.message_type = 1;
    cases.push_back({"delay_req", s, 6, true});
  }
  {
    PtpMessageSpec s = sync(1);
    s.message_type = 2;
    cases.push_back({"pdelay_req", s, 6, true});
  }
  {
    PtpMessageSpec s = announce();
    s.datagram_bytes = 63;
    s.message_length = 63;
    cases.push_back({"announce of 63 bytes", s, 1, true});
  }
  {
    PtpMessageSpec s = announce();
    s.message_length = 63;
    cases.push_back({"announce with length 63", s, 1, true});
  }
  {
    PtpMessageSpec s = sync(1);
    s.origin_nanoseconds = 1'000'000'000;
    cases.push_back({"origin nanoseconds", s, 1, true});
  }
  {
    PtpMessageSpec s = sync(1);
    s.message_length = 33;
    cases.push_back({"length below header", s, 1, true});
  }
  {
    PtpMessageSpec s = sync(1);
    s.message_length = 60;
    cases.push_back({"length past datagram", s, 1, true});
  }
  {
    PtpMessageSpec s = sync(1);
    s.tlvs.push_back({3, {1, 2, 3}});
    cases.push_back({"odd tlv", s, 1, true});
  }
  {
    PtpMessageSpec s = sync(1);
    for (int i = 0; i < 17; ++i) s.tlvs.push_back({3, {}});
    cases.push_back({"17 tlvs", s, 7, true});
  }
  {
    PtpMessageSpec s = sync(1);
    s.tlvs.push_back({3, std::vector<std::uint8_t>(4094, 0)});
    cases.push_back({"tlvs over 4096 bytes", s, 7, true});
  }
  {
    PtpMessageSpec s = sync(1);
    s.tlvs.push_back({3, std::vector<std::uint8_t>(4092, 0)});
    cases.push_back({"tlvs of 4096 bytes", s, 0, true});
  }
  for (const Case& c : cases) {
    Engine e = make_engine();
    const ptp_message_facts facts = ingest(e.get(), ptp_message(c.spec));
    EXPECT_EQ(facts.parse_status, c.status) << c.name;
    const ptp_snapshot s = snapshot(e.get(), -1);
    EXPECT_EQ(s.parse_counts[c.status], 1u) << c.name;
    std::uint64_t messages = 0;
    for (std::uint64_t m : s.message_counts) messages += m;
    EXPECT_EQ(messages, c.counted_type ? 1u : 0u) << c.name;
    if (c.counted_type) {
      EXPECT_EQ(s.message_counts[c.spec.message_type], 1u) << c.name;
    }
    // Only accepted messages and readable bounded ones name a peer.
    EXPECT_EQ(s.peer_count, c.status == 0 || c.status == 7 ? 1u : 0u) << c.name;
  }
}

TEST(PtpEngine, SequenceTracking) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> sequences;
    std::vector<int> statuses;
    std::uint64_t gaps, duplicates, late, fills, ambiguous, unique;
  };
  const Case cases[] = {
      {"duplicate behind", {10, 12, 10}, {0, 1, 2}, 1, 1, 0, 0, 0, 2},
      {"same again", {10, 10}, {0, 2}, 0, 1, 0, 0, 0, 1},
      {"wrap", {65535, 0}, {0, 1}, 0, 0, 0, 0, 0, 2},
      {"half space", {0, 32768}, {0, 4}, 0, 0, 0, 0, 1, 1},
      {"100 behind", {200, 100}, {0, 4}, 0, 0, 0, 0, 1, 1},
      {"late fill", {5, 7, 6}, {0, 1, 3}, 1, 0, 1, 1, 0, 3},
      {"late not missing", {5, 70, 69, 69}, {0, 1, 3, 2}, 64, 1, 1, 1, 0, 3},
      {"63 behind", {100, 37}, {0, 3}, 0, 0, 1, 0, 0, 2},
      {"64 behind", {100, 36}, {0, 4}, 0, 0, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    Engine e = make_engine();
    for (std::size_t i = 0; i < c.sequences.size(); ++i) {
      PtpMessageSpec s = sync(c.sequences[i]);
      s.flags = 0;  // one-step: no pairing state in the way
      const ptp_message_facts f = ingest(e.get(), ptp_message(s));
      EXPECT_EQ(f.sequence_status, c.statuses[i]) << c.name << " #" << i;
    }
    const ptp_stream st = snapshot(e.get(), 0).streams[0];
    EXPECT_EQ(st.observed_sequence_gaps, c.gaps) << c.name;
    EXPECT_EQ(st.duplicates, c.duplicates) << c.name;
    EXPECT_EQ(st.late_packets, c.late) << c.name;
    EXPECT_EQ(st.late_gap_fills, c.fills) << c.name;
    EXPECT_EQ(st.ambiguous_sequences, c.ambiguous) << c.name;
    EXPECT_EQ(st.unique_packets, c.unique) << c.name;
    EXPECT_EQ(st.packets, c.sequences.size()) << c.name;
    EXPECT_EQ(st.clock_chain_breaks, c.unique) << c.name;
  }
}

TEST(PtpEngine, PairingAndItsSettlement) {
  Engine e = make_engine();
  PtpMessageSpec follow = sync(40);
  follow.message_type = 8;
  follow.flags = 0;
  EXPECT_EQ(ingest(e.get(), ptp_message(sync(40)), kStart).pairing_status, 1);
  EXPECT_EQ(ingest(e.get(), ptp_message(follow), kStart + 1000).pairing_status, 2);
  PtpMessageSpec other = follow;
  other.correction = 99;
  const ptp_message_facts conflict = ingest(e.get(), ptp_message(other), kStart + 2000);
  EXPECT_EQ(conflict.pairing_status, 4);
  EXPECT_EQ(conflict.sequence_status, 2);
  // A one-step Sync counts at ingest and never at the tick.
  PtpMessageSpec one_step = sync(41);
  one_step.flags = 0;
  EXPECT_EQ(ingest(e.get(), ptp_message(one_step), kStart + 3000).pairing_status, 3);
  // A Sync whose Follow_Up never comes.
  EXPECT_EQ(ingest(e.get(), ptp_message(sync(42)), kStart + 4000).pairing_status, 1);

  ptp_snapshot s = snapshot(e.get(), 0);
  EXPECT_EQ(s.conflicting_pairs, 1u);
  EXPECT_EQ(s.one_step_syncs, 1u);
  EXPECT_EQ(s.pending_pairs, 3u);

  ASSERT_EQ(ptp_engine_tick(e.get(), kStart + 250'000'000), 0);
  s = snapshot(e.get(), 0);
  // The completed (conflicting) pair counts unknown at once; coverage is never complete, so
  // nothing is ever matched or expired.
  EXPECT_EQ(s.unknown_pairs, 1u);
  EXPECT_EQ(s.matched_pairs, 0u);
  ASSERT_EQ(ptp_engine_tick(e.get(), kStart + kSecond + 4000), 0);
  s = snapshot(e.get(), 0);
  EXPECT_EQ(s.unknown_pairs, 2u);  // the lone Sync, at the first tick a second after it
  EXPECT_EQ(s.expired_pairs, 0u);
  EXPECT_EQ(s.one_step_syncs, 1u);
  EXPECT_EQ(s.pending_pairs, 0u);
  EXPECT_EQ(s.unknown_coverage_intervals, 3u);  // the creation tick and two more
}

TEST(PtpEngine, CleanPairCountsUnknownAtTheNextTick) {
  Engine e = make_engine();
  PtpMessageSpec follow = sync(9);
  follow.message_type = 8;
  follow.flags = 0;
  ingest(e.get(), ptp_message(sync(9)), kStart + 10);
  ingest(e.get(), ptp_message(follow), kStart + 20);
  ASSERT_EQ(ptp_engine_tick(e.get(), kStart + 30), 0);
  const ptp_snapshot s = snapshot(e.get(), 0);
  EXPECT_EQ(s.unknown_pairs, 1u);
  EXPECT_EQ(s.matched_pairs, 0u);
  EXPECT_EQ(s.conflicting_pairs, 0u);
}

TEST(PtpEngine, PeersCapacityAndGrandmasterChanges) {
  Engine e = make_engine();
  for (int i = 0; i < 33; ++i) {
    PtpMessageSpec s = sync(1);
    s.port_identity[9] = static_cast<std::uint8_t>(i);
    ingest(e.get(), ptp_message(s));
  }
  ptp_snapshot g = snapshot(e.get(), -1);
  EXPECT_EQ(g.peer_count, 32u);
  EXPECT_EQ(g.peer_capacity_rejections, 1u);
  ptp_snapshot out{};
  EXPECT_EQ(ptp_engine_snapshot(e.get(), 32, &out), PTP_ENGINE_SLOT_RANGE);

  Engine a = make_engine();
  PtpMessageSpec announce;
  announce.message_type = 11;
  announce.sequence = 1;
  ingest(a.get(), ptp_message(announce));
  announce.sequence = 2;
  announce.grandmaster[7] = 0x99;
  ingest(a.get(), ptp_message(announce));
  announce.sequence = 2;  // a duplicate does not move the grandmaster
  announce.grandmaster[7] = 0x55;
  ingest(a.get(), ptp_message(announce));
  const ptp_snapshot p = snapshot(a.get(), 0);
  EXPECT_EQ(p.grandmaster_changes, 1u);
  EXPECT_TRUE(p.has_grandmaster);
  EXPECT_EQ(p.grandmaster_identity[7], 0x99);
  EXPECT_TRUE(p.has_last_message[2]);
  EXPECT_EQ(p.last_message[2].gm_identity[7], 0x55);  // the last accepted, whatever its status
  // Another domain is another peer.
  announce.domain = 1;
  ingest(a.get(), ptp_message(announce));
  EXPECT_EQ(snapshot(a.get(), -1).peer_count, 2u);
}

TEST(PtpEngine, TickAndSnapshotSequence) {
  Engine e = make_engine();
  ptp_snapshot s = snapshot(e.get(), -1);
  EXPECT_EQ(s.sequence, 1u);
  EXPECT_FALSE(s.closed);  // the creation tick: [now, now]
  ASSERT_EQ(ptp_engine_tick(e.get(), kStart), 0);
  EXPECT_FALSE(snapshot(e.get(), -1).closed);
  ASSERT_EQ(ptp_engine_tick(e.get(), kStart + 5), 0);
  s = snapshot(e.get(), -1);
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.sequence, 3u);
  EXPECT_EQ(s.tick.interval_start_ns, kStart);
  EXPECT_EQ(s.tick.interval_end_ns, kStart + 5);
  EXPECT_EQ(s.wire_mapping.status, 3u);
  EXPECT_EQ(s.wire_mapping.window_end_ns, kStart + 5);

  ptp_tick wrong = s.tick;
  wrong.interval_start_ns = kStart + 1;
  wrong.interval_end_ns = kStart + 9;
  EXPECT_EQ(ptp_engine_tick_record(e.get(), &wrong), PTP_ENGINE_INVALID);
  EXPECT_EQ(ptp_engine_tick(e.get(), kStart + 4), PTP_ENGINE_CLOCK_REGRESSED);
  EXPECT_EQ(snapshot(e.get(), -1).tick.interval_end_ns, kStart + 5);  // nothing changed

  // Three peers: slot 3 is out of range.
  for (std::uint8_t i = 0; i < 3; ++i) {
    PtpMessageSpec m = sync(1);
    m.port_identity[9] = i;
    ingest(e.get(), ptp_message(m), kStart + 6);
  }
  ptp_snapshot out{};
  EXPECT_EQ(ptp_engine_snapshot(e.get(), 3, &out), PTP_ENGINE_SLOT_RANGE);
  EXPECT_EQ(ptp_engine_snapshot(e.get(), 2, &out), 0);
  EXPECT_EQ(out.sequence, 5u);
}

TEST(PtpEngine, IngestRefusals) {
  Engine e = make_engine();
  const auto bytes = ptp_message(sync(1));
  ptp_message_facts f{};
  f.size = sizeof f;
  const std::uint8_t other[4] = {224, 0, 0, 251};
  std::uint32_t other_group;
  std::memcpy(&other_group, other, 4);
  EXPECT_EQ(ptp_engine_ingest(e.get(), bytes.data(), 65536, kSender, kGroup, 319, 319, kStart, &f),
            PTP_ENGINE_INVALID);
  EXPECT_EQ(
      ptp_engine_ingest(e.get(), bytes.data(), bytes.size(), kSender, kGroup, 0, 319, kStart, &f),
      PTP_ENGINE_INVALID);
  EXPECT_EQ(ptp_engine_ingest(e.get(), bytes.data(), bytes.size(), kSender, other_group, 319, 319,
                              kStart, &f),
            PTP_ENGINE_INVALID);
  EXPECT_EQ(ptp_engine_ingest(e.get(), nullptr, 10, kSender, kGroup, 319, 319, kStart, &f),
            PTP_ENGINE_INVALID);
  EXPECT_EQ(
      ptp_engine_ingest(nullptr, bytes.data(), bytes.size(), kSender, kGroup, 319, 319, kStart, &f),
      PTP_ENGINE_INVALID);
  EXPECT_EQ(ptp_engine_ingest(e.get(), bytes.data(), bytes.size(), kSender, kGroup, 319, 319,
                              kStart + 10, &f),
            0);
  EXPECT_EQ(ptp_engine_ingest(e.get(), bytes.data(), bytes.size(), kSender, kGroup, 319, 319,
                              kStart + 9, &f),
            PTP_ENGINE_CLOCK_REGRESSED);
  EXPECT_EQ(snapshot(e.get(), -1).parse_counts[0], 1u);

  // The record's own checks.
  ptp_ingress in{};
  in.size = sizeof in;
  in.presence = PTP_INGRESS_ORIGINAL_LENGTH;
  in.bytes = bytes.data();
  in.captured_length = bytes.size();
  in.original_length = bytes.size();
  in.link_kind = 1;
  in.direction = 1;
  in.observation_ns = kStart + 20;
  in.context_id = 7;
  in.session_id = 7;
  in.family = 4;
  in.destination_kind = 2;
  EXPECT_EQ(ptp_engine_ingest_record(e.get(), &in, &f), 0);
  struct Case {
    const char* name;
    void (*change)(ptp_ingress&);
  };
  const Case cases[] = {
      {"presence", [](ptp_ingress& i) { i.presence = 64; }},
      {"direction", [](ptp_ingress& i) { i.direction = 3; }},
      {"family", [](ptp_ingress& i) { i.family = 5; }},
      {"kind", [](ptp_ingress& i) { i.destination_kind = 3; }},
      {"short original", [](ptp_ingress& i) { i.original_length = 10; }},
      {"address without family",
       [](ptp_ingress& i) {
         i.family = 0;
         i.presence |= PTP_INGRESS_SOURCE;
       }},
      {"ipv4 tail", [](ptp_ingress& i) { i.source_address[5] = 1; }},
      {"clock without time", [](ptp_ingress& i) { i.presence |= PTP_INGRESS_CAPTURE_CLOCK; }},
      {"capture ns",
       [](ptp_ingress& i) {
         i.presence |= PTP_INGRESS_CAPTURE_TIME;
         i.capture_source = 1;
         i.capture_nanoseconds = 1'000'000'000;
       }},
      {"session", [](ptp_ingress& i) { i.session_id = 8; }},
      {"reserved", [](ptp_ingress& i) { i.reserved = 1; }},
  };
  for (const Case& c : cases) {
    ptp_ingress broken = in;
    c.change(broken);
    EXPECT_EQ(ptp_engine_ingest_record(e.get(), &broken, &f), PTP_ENGINE_INVALID) << c.name;
  }
  // A short capture of a longer datagram is truncated and damages the interval; an unknown
  // original length is incomplete.
  ptp_ingress cut = in;
  cut.captured_length = 20;
  EXPECT_EQ(ptp_engine_ingest_record(e.get(), &cut, &f), 0);
  EXPECT_EQ(f.parse_status, PTP_PARSE_TRUNCATED);
  cut.presence = 0;
  cut.original_length = 0;
  EXPECT_EQ(ptp_engine_ingest_record(e.get(), &cut, &f), 0);
  EXPECT_EQ(f.parse_status, PTP_PARSE_INCOMPLETE);
  ptp_ingress link = in;
  link.link_kind = 2;
  EXPECT_EQ(ptp_engine_ingest_record(e.get(), &link, &f), 0);
  EXPECT_EQ(f.parse_status, PTP_PARSE_UNSUPPORTED_LINK);
}

TEST(PtpEngine, BoundedSyncSpoilsItsPair) {
  Engine e = make_engine();
  ingest(e.get(), ptp_message(sync(5)), kStart);
  PtpMessageSpec bounded;
  bounded.message_type = 8;
  bounded.sequence = 5;
  for (int i = 0; i < 17; ++i) bounded.tlvs.push_back({3, {}});
  EXPECT_EQ(ingest(e.get(), ptp_message(bounded), kStart + 1).parse_status, PTP_PARSE_BOUND);
  PtpMessageSpec follow = sync(5);
  follow.message_type = 8;
  follow.flags = 0;
  EXPECT_EQ(ingest(e.get(), ptp_message(follow), kStart + 2).pairing_status, 2);
  const ptp_snapshot s = snapshot(e.get(), 0);
  EXPECT_EQ(s.pair_uncertainty_records, 1u);
  ASSERT_EQ(ptp_engine_tick(e.get(), kStart + 3), 0);
  EXPECT_EQ(snapshot(e.get(), 0).unknown_pairs, 1u);
}

}  // namespace
}  // namespace ptp_engine_test
