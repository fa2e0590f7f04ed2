// The owner side of the checker link: the ring's room and its last slot, packets folded into one
// gap until the gap has been sent and answered, the block position packets advance, and the
// offer of a staged packet with its second hold.
#include "rtc/checker_link.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "rtc/authority.hpp"
#include "rtc/owner_checker.hpp"
#include "rtc/owner_staging.hpp"
#include "support/pcm_checker.hpp"

namespace rtc {
namespace {

using test_support::checker_packet;

struct LinkRig {
  CheckerClient client;
  SpscConsumer<CheckerDataRecord> data;  // the worker's end
  SpscProducer<CheckerOutput> outputs;   // the worker's end
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(2 * 48 * 3, 0);

  // A 48-frame L24 packet numbered `number`.
  CheckerPacket packet(std::uint64_t number, test_support::LeaseWatch* watch = nullptr) {
    CheckerPacket p = checker_packet(bytes, WireFormat::L24, 2, 48, watch);
    p.record.packet_number = number;
    p.record.frames_before = (number - 1) * 48;
    return p;
  }
  std::uint64_t queued() const { return client.data.fill().produced - client.data.fill().consumed; }
  std::optional<CheckerDataRecord> take() {
    auto popped = data.try_pop();
    if (popped.kind != SpscPopKind::Item) return std::nullopt;
    return std::move(*popped.item);
  }
};

LinkRig make_link(std::uint64_t capacity = 4) {
  auto data = SpscRing::with_capacity<CheckerDataRecord>(capacity).value();
  auto outputs = SpscRing::with_capacity<CheckerOutput>(16).value();
  LinkRig rig{create_checker_client({1, 2, 3, 4}, std::move(data.producer),
                                    std::move(outputs.consumer), 48'000),
              std::move(data.consumer), std::move(outputs.producer)};
  return rig;
}

TEST(RtcCheckerLink, RingRoom) {
  struct Case {
    const char* name;
    SpscProducerFill fill;
    std::optional<RingRoomError> error;
    std::uint64_t free;
    bool more_than_one;
  };
  const std::uint64_t max = ~std::uint64_t{0};
  const std::vector<Case> cases = {
      {"three of four free", {4, 1, 0, true}, std::nullopt, 3, true},
      {"one free", {4, 3, 0, true}, std::nullopt, 1, false},
      {"full", {4, 9, 5, true}, std::nullopt, 0, false},
      {"capacity 1", {1, 0, 0, true}, RingRoomError::Capacity, 0, false},
      {"consumer closed", {4, 0, 0, false}, RingRoomError::Closed, 0, false},
      {"consumer ahead", {4, 1, 2, true}, RingRoomError::Invalid, 0, false},
      {"more queued than capacity", {4, 5, 0, true}, RingRoomError::Invalid, 0, false},
      {"producer past its last usable count",
       {4, max - 1, max - 2, true},
       RingRoomError::Invalid,
       0,
       false},
  };
  for (const Case& c : cases) {
    auto room = ring_room(c.fill);
    if (c.error) {
      ASSERT_FALSE(room) << c.name;
      EXPECT_EQ(room.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(room) << c.name;
      EXPECT_EQ(room->free, c.free) << c.name;
      EXPECT_EQ(room->more_than_one, c.more_than_one) << c.name;
    }
  }
}

TEST(RtcCheckerLink, LastFreeSlotFoldsThePacket) {
  LinkRig rig = make_link(4);
  test_support::LeaseWatch leases;
  // Three free: pushed with ordinals 1, 2, 3; the last slot is never used for a packet.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    auto sent = send_checker_packet(rig.client, rig.packet(n, &leases));
    ASSERT_TRUE(sent) << n;
    EXPECT_EQ(*sent, n);
  }
  EXPECT_EQ(rig.client.last_data_ordinal, 3u);
  EXPECT_EQ(rig.queued(), 3u);
  CheckerSendTrace trace;
  auto folded = send_checker_packet_traced(rig.client, rig.packet(4, &leases), trace);
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().kind, CheckerSendRefusal::NotNow);
  EXPECT_EQ(trace.reason, kCheckerSendLastSlot);
  EXPECT_TRUE(trace.gap_pending);
  EXPECT_EQ(rig.queued(), 3u);
  // The hold came back to the caller, who releases it.
  EXPECT_EQ(leases.released(), 0);
  folded.error().packet.lease.reset();
  EXPECT_EQ(leases.released(), 1);
  EXPECT_TRUE(rig.client.gap_pending);
  EXPECT_EQ(rig.client.pending_gap.first_packet, 4u);
  EXPECT_EQ(rig.client.pending_gap.start, 3u * 48);
  EXPECT_EQ(rig.client.pending_gap.end, 4u * 48);
}

TEST(RtcCheckerLink, FoldsUntilTheGapIsSentAndAnswered) {
  LinkRig rig = make_link(4);
  ASSERT_TRUE(send_checker_packet(rig.client, rig.packet(1)));
  ASSERT_TRUE(send_checker_packet(rig.client, rig.packet(2)));
  ASSERT_TRUE(send_checker_packet(rig.client, rig.packet(3)));
  ASSERT_FALSE(send_checker_packet(rig.client, rig.packet(4)));  // the last slot: folded
  // The worker drains the ring: room again, but the pending gap holds every packet back.
  while (rig.take()) {
  }
  for (std::uint64_t n = 5; n <= 7; ++n) {
    CheckerSendTrace trace;
    auto sent = send_checker_packet_traced(rig.client, rig.packet(n), trace);
    ASSERT_FALSE(sent) << n;
    EXPECT_EQ(sent.error().kind, CheckerSendRefusal::NotNow);
    EXPECT_EQ(trace.reason, kCheckerSendGapPending);
  }
  EXPECT_EQ(rig.client.pending_gap.first_packet, 4u);
  EXPECT_EQ(rig.client.pending_gap.last_packet, 7u);
  EXPECT_EQ(rig.client.pending_gap.start, 3u * 48);
  EXPECT_EQ(rig.client.pending_gap.end, 7u * 48);
  // Seven packets of 48 frames: the worker restarts 336 frames into block 1.
  EXPECT_EQ(rig.client.pending_gap.block_sequence, 1u);
  EXPECT_EQ(rig.client.pending_gap.elapsed, 336);
  // Not sent while the three packets are unanswered.
  EXPECT_EQ(send_pending_gap(rig.client), GapSend::Nothing);
}

TEST(RtcCheckerLink, GapSentThenAnsweredReopensTheLink) {
  LinkRig rig = make_link(4);
  CheckerLinkState link{std::move(rig.client)};
  link.note_mark = 8;
  ASSERT_TRUE(send_checker_packet(link.client, rig.packet(1)));
  ASSERT_TRUE(send_checker_packet(link.client, rig.packet(2)));
  ASSERT_TRUE(send_checker_packet(link.client, rig.packet(3)));
  ASSERT_FALSE(send_checker_packet(link.client, rig.packet(4)));
  while (rig.take()) {
  }
  for (std::uint64_t o = 1; o <= 3; ++o) ASSERT_TRUE(rig.outputs.try_push(OutPacketDone{o, 0, {}}));
  OwnerCheckerResults results;
  ASSERT_EQ(serve_checker_results(link, results), ServeAnswer::Served);
  EXPECT_EQ(link.client.completed_ordinal, 3u);
  // The gap went out with the next ordinal.
  ASSERT_TRUE(link.client.gap_in_flight);
  EXPECT_EQ(link.client.gap_ordinal, 4u);
  EXPECT_FALSE(link.client.gap_pending);
  auto gap_record = rig.take();
  ASSERT_TRUE(gap_record);
  EXPECT_EQ(gap_record->ordinal, 4u);
  const auto& gap = std::get<CheckerGap>(gap_record->body);
  EXPECT_EQ(gap.first_packet, 4u);
  EXPECT_EQ(gap.last_packet, 4u);
  EXPECT_EQ(gap.elapsed, 192);
  // A gap in flight does not hold packets back: packet 5 follows it.
  auto fifth = send_checker_packet(link.client, rig.packet(5));
  ASSERT_TRUE(fifth);
  EXPECT_EQ(*fifth, 5u);
  ASSERT_TRUE(rig.outputs.try_push(OutGapApplied{4, 4, 4, 144, 192, {}}));
  ASSERT_TRUE(rig.outputs.try_push(OutPacketDone{5, 0, {}}));
  ASSERT_EQ(serve_checker_results(link, results), ServeAnswer::Served);
  EXPECT_FALSE(link.client.gap_in_flight);
  EXPECT_EQ(link.client.completed_ordinal, 5u);
  auto sent = send_checker_packet(link.client, rig.packet(6));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 6u);
}

TEST(RtcCheckerLink, BlockPositions) {
  LinkRig rig = make_link(8);
  // An AM824 packet of four frames with resolved mask 0b0110 advances by two frames.
  const std::vector<std::uint8_t> words(2 * 4 * 4, 0);
  CheckerPacket am824 = checker_packet(words, WireFormat::Am824, 2, 4, nullptr, 0b0110);
  ASSERT_TRUE(send_checker_packet(rig.client, std::move(am824)));
  EXPECT_EQ(rig.client.confirmed, (BlockPosition{1, 2}));
  EXPECT_EQ(rig.client.sent, (BlockPosition{1, 2}));
  // Crossing a block: 4798 frames more end block 1 and leave 0 elapsed in block 2.
  BlockPosition p{1, 2};
  ASSERT_TRUE(advance_block_position(p, 4800, 4798));
  EXPECT_EQ(p, (BlockPosition{2, 0}));
  ASSERT_TRUE(advance_block_position(p, 4800, 9600 + 5));
  EXPECT_EQ(p, (BlockPosition{4, 5}));
  // A position with elapsed at the block length refuses every packet, unchanged.
  rig.client.confirmed = BlockPosition{3, 4800};
  auto refused = send_checker_packet(rig.client, rig.packet(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CheckerSendRefusal::BlockPosition);
  EXPECT_EQ(rig.client.confirmed, (BlockPosition{3, 4800}));
}

TEST(RtcCheckerLink, ClosedWorkerRefusesWithKindZero) {
  LinkRig rig = make_link(4);
  rig.data = SpscConsumer<CheckerDataRecord>{};  // the worker's end goes away
  auto refused = send_checker_packet(rig.client, rig.packet(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CheckerSendRefusal::Closed);
  EXPECT_FALSE(rig.client.gap_pending);
}

// A capture tail that keeps the hold it was given.
class KeepingTail final : public CaptureTail {
 public:
  std::uint8_t handoff(PacketLease* lease, const NativePacketRecord&) override {
    if (lease != nullptr) kept.push_back(std::move(*lease));
    return 0;
  }
  std::vector<PacketLease> kept;
};

TEST(RtcCheckerLink, OfferTakesASecondHoldForTheChecker) {
  LinkRig rig = make_link(4);
  CallbackOwner owner;
  owner.checker_link = std::make_shared<CheckerLinkState>(CheckerLinkState{std::move(rig.client)});
  owner.checker_link->note_mark = 2;
  KeepingTail tail;
  owner.tail = &tail;
  test_support::LeaseWatch leases;
  CheckerPacket packet = rig.packet(1, &leases);
  PacketSlot& slot = leases.pools.back().slot(0);
  ASSERT_EQ(offer_checker_packet(owner, packet.lease, packet.record, true), kCallbackAccepted);
  EXPECT_EQ(slot.lease_count(), 2u);  // one for the checker, one still with the staging
  ASSERT_EQ(owner.checker_link->notes.size(), 1u);
  EXPECT_EQ(owner.checker_link->notes[0].ordinal, 1u);
  EXPECT_EQ(owner.checker_link->notes[0].ingress_time, packet.record.ingress_time);
  // The checker's hold goes with the record it takes; the staging's with the lease.
  rig.take().reset();
  EXPECT_EQ(slot.lease_count(), 1u);
  packet.lease.reset();
  EXPECT_EQ(leases.released(), 1);

  // A packet that is not fresh is folded, and its checker hold released at once.
  CheckerPacket stale = rig.packet(2, &leases);
  ASSERT_EQ(offer_checker_packet(owner, stale.lease, stale.record, false), kCallbackAccepted);
  EXPECT_EQ(leases.pools.back().slot(0).lease_count(), 1u);
  EXPECT_TRUE(owner.checker_link->client.gap_pending);
  EXPECT_EQ(owner.counters.checker_refusals, 0u);
}

// A clock that always reads the same instants.
class FixedCheckerClock final : public common::ClockSource {
 public:
  int read(common::ClockId id, timespec* out) override {
    const std::uint64_t ns = id == common::ClockId::Uptime ? kUptime : kUptime + 5'000;
    out->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    out->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return 0;
  }
  static constexpr std::uint64_t kUptime = 10'000'000'000;
};

TEST(RtcCheckerLink, StagedPacketsFreshWithinOneHundredMilliseconds) {
  constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
  auto authority = std::make_shared<AuthorityRecord>();
  authority->source_id = "src-1";
  authority->instance_key = kKey;
  authority->epoch_a = std::make_shared<std::atomic<std::uint64_t>>(7);
  authority->epoch_b = std::make_shared<std::atomic<std::uint64_t>>(9);
  authority->state = std::make_shared<std::atomic<std::uint8_t>>(0);
  authority->generation = 3;
  authority->expected_epoch_a = 7;
  authority->expected_epoch_b = 9;
  rewrite_authority_window(*authority, {1000, 2000, ~0ull - 1, ~0ull - 1, 1});

  LinkRig rig = make_link(8);
  FixedCheckerClock clock;
  CallbackOwner owner;
  owner.source_id = "src-1";
  owner.instance_token = kKey;
  owner.generation = 3;
  owner.authority = authority;
  owner.clock = &clock;
  owner.checker_link = std::make_shared<CheckerLinkState>(CheckerLinkState{std::move(rig.client)});
  owner.checker_link->note_mark = 4;
  struct Case {
    const char* name;
    std::uint64_t age;
    std::size_t notes;  // after the packet
    bool interrupted;
    std::uint64_t refusals;
  };
  const std::vector<Case> cases = {
      {"received 100 ms before: fresh, pushed", 100'000'000, 1, false, 0},
      {"received 100 ms and 1 ns before: not fresh, folded", 100'000'001, 1, true, 0},
      // Fresh, but the pending gap holds it back: folded behind it, a refused offer.
      {"received now, behind the gap", 0, 1, true, 1},
  };
  std::uint64_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerPacket p = rig.packet(++number);
    p.record.ingress_time = FixedCheckerClock::kUptime - c.age;
    owner.interrupted = false;
    ASSERT_EQ(stage_owner_packet(owner, std::move(p.lease), p.record), kCallbackAccepted);
    EXPECT_EQ(owner.checker_link->notes.size(), c.notes);
    EXPECT_EQ(owner.interrupted, c.interrupted);
    EXPECT_EQ(owner.counters.checker_refusals, c.refusals);
  }
  EXPECT_TRUE(owner.checker_link->client.gap_pending);
  EXPECT_EQ(owner.checker_link->client.pending_gap.first_packet, 2u);
  EXPECT_EQ(owner.checker_link->client.pending_gap.last_packet, 3u);
  EXPECT_FALSE(owner.fault);
}

// A software analysis model with one analysed, publishing source.
struct StampRig {
  model::SoftwareAnalysisModel analysis;
  model::StatusModel status;
  CallbackOwner owner;
  FixedCheckerClock clock;
  std::shared_ptr<model::AnalysisPublication> publication =
      std::make_shared<model::AnalysisPublication>();

  StampRig() {
    publication->epoch = 4;
    model::SoftwareAnalysisEntry entry;
    entry.analysed = true;
    entry.instance_key = "key-1";
    entry.generation = {5, 6};
    entry.publication = publication;
    analysis.emplace("src-1", std::move(entry));
    owner.source_id = "src-1";
    owner.instance_token = "key-1";
    owner.clock = &clock;
    owner.checker_link = std::make_shared<CheckerLinkState>();
    owner.checker_link->analysis = &analysis;
    owner.checker_link->stamp_mark = 4;
  }
  static PublicationStamp stamp(std::uint64_t time_ns, std::array<std::uint64_t, 2> gen = {5, 6}) {
    PublicationStamp s;
    s.generation = gen;
    s.time_ns = time_ns;
    return s;
  }
};

TEST(RtcCheckerStamps, LookupNeedsAnOpenAnalysedEntryOfTheSameBinding) {
  struct Case {
    const char* name;
    void (*change)(model::SoftwareAnalysisEntry&);
    std::string_view key;
    std::array<std::uint64_t, 2> generation;
    bool found;
  };
  const std::vector<Case> cases = {
      {"matching", [](model::SoftwareAnalysisEntry&) {}, "key-1", {5, 6}, true},
      {"not analysed",
       [](model::SoftwareAnalysisEntry& e) { e.analysed = false; },
       "key-1",
       {5, 6},
       false},
      {"closed", [](model::SoftwareAnalysisEntry& e) { e.closed = true; }, "key-1", {5, 6}, false},
      {"retired",
       [](model::SoftwareAnalysisEntry& e) { e.retired = true; },
       "key-1",
       {5, 6},
       false},
      {"not publishing",
       [](model::SoftwareAnalysisEntry& e) { e.publication.reset(); },
       "key-1",
       {5, 6},
       false},
      {"another instance", [](model::SoftwareAnalysisEntry&) {}, "key-2", {5, 6}, false},
      {"another first generation", [](model::SoftwareAnalysisEntry&) {}, "key-1", {4, 6}, false},
      {"another second generation", [](model::SoftwareAnalysisEntry&) {}, "key-1", {5, 7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StampRig rig;
    c.change(rig.analysis.at("src-1"));
    auto found = find_publication_entry(rig.analysis, "src-1", c.key, c.generation);
    ASSERT_EQ(found.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(found->handle, rig.publication);
    EXPECT_EQ(found->epoch, 4u);
    EXPECT_EQ(rig.publication.use_count(), 3);  // the entry, the rig and the lookup
  }
  StampRig rig;
  EXPECT_FALSE(find_publication_entry(rig.analysis, "src-2", "key-1", {5, 6}));
}

TEST(RtcCheckerStamps, QueueAtTheMarkInterruptsAndStartsAgain) {
  StampRig rig;
  const PublicationStamp s = StampRig::stamp(100);
  EXPECT_EQ(accept_checker_stamp(nullptr, &s), kCallbackInvalid);
  EXPECT_EQ(accept_checker_stamp(&rig.owner, nullptr), kCallbackInvalid);
  {
    CallbackOwner bare;
    EXPECT_EQ(accept_checker_stamp(&bare, &s), kCallbackRefused);  // no checker link
  }
  rig.owner.checker_link->stamp_mark = 2;
  CheckerLinkState& link = *rig.owner.checker_link;
  ASSERT_EQ(accept_checker_stamp(&rig.owner, &s), kCallbackAccepted);
  const PublicationStamp other = StampRig::stamp(200, {5, 9});
  ASSERT_EQ(accept_checker_stamp(&rig.owner, &other), kCallbackAccepted);
  ASSERT_EQ(link.stamps.size(), 2u);
  EXPECT_TRUE(link.stamps[0].entry);
  EXPECT_FALSE(link.stamps[1].entry);  // another generation: no publication
  EXPECT_EQ(link.stamps[1].length, 1u);
  EXPECT_FALSE(rig.owner.interrupted);
  // The queue is at the mark: the analysis is interrupted and the queue holds only the new one,
  // its publication references dropped.
  ASSERT_EQ(accept_checker_stamp(&rig.owner, &s), kCallbackAccepted);
  EXPECT_TRUE(rig.owner.interrupted);
  ASSERT_EQ(link.stamps.size(), 1u);
  EXPECT_EQ(link.stamps[0].stamp.time_ns, 100u);
  EXPECT_EQ(rig.publication.use_count(), 3);
  // A closed owner refuses.
  rig.owner.closed_word.store(1);
  EXPECT_EQ(accept_checker_stamp(&rig.owner, &s), kCallbackRefused);
}

TEST(RtcCheckerStamps, ObservationsAppliedOnlyFreshAndInOrder) {
  constexpr std::uint64_t kObserved = 10'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t stamp_ns;
    ObservationApplied answer;
  };
  const std::vector<Case> cases = {
      {"3 s before", kObserved - 3'000'000'000, ObservationApplied::Applied},
      {"3 s and 1 ns before", kObserved - 3'000'000'001, ObservationApplied::TooOld},
      {"at the observation", kObserved, ObservationApplied::Applied},
      {"after the observation", kObserved + 1, ObservationApplied::TooOld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StampRig rig;
    const PublicationStamp s = StampRig::stamp(c.stamp_ns);
    ASSERT_EQ(accept_checker_stamp(&rig.owner, &s), kCallbackAccepted);
    std::vector<model::Event> rows(2);
    EXPECT_EQ(apply_checker_observation(rig.status, rig.analysis, "src-1", "key-1",
                                        rig.owner.checker_link->stamps[0], rows, kObserved),
              c.answer);
    const bool applied = c.answer == ObservationApplied::Applied;
    EXPECT_EQ(rig.publication->applied, applied ? 1u : 0u);
    if (applied) {
      EXPECT_EQ(rig.publication->rows.size(), 2u);
      EXPECT_EQ(rig.analysis.at("src-1").last_stamp_ns, c.stamp_ns);
    }
  }

  StampRig rig;
  CheckerLinkState& link = *rig.owner.checker_link;
  for (std::uint64_t t : {100u, 200u}) {
    const PublicationStamp s = StampRig::stamp(t);
    ASSERT_EQ(accept_checker_stamp(&rig.owner, &s), kCallbackAccepted);
  }
  std::vector<model::Event> rows;
  ASSERT_EQ(apply_checker_observation(rig.status, rig.analysis, "src-1", "key-1", link.stamps[1],
                                      rows, 1'000),
            ObservationApplied::Applied);
  // An older stamp after a newer one, or the same one again, is too old.
  EXPECT_EQ(apply_checker_observation(rig.status, rig.analysis, "src-1", "key-1", link.stamps[0],
                                      rows, 1'000),
            ObservationApplied::TooOld);
  EXPECT_EQ(apply_checker_observation(rig.status, rig.analysis, "src-1", "key-1", link.stamps[1],
                                      rows, 1'000),
            ObservationApplied::TooOld);
  // The entry was re-bound after the stamp: its publication is no longer the stamp's.
  rig.analysis.at("src-1").publication = std::make_shared<model::AnalysisPublication>();
  EXPECT_EQ(apply_checker_observation(rig.status, rig.analysis, "src-1", "key-1", link.stamps[1],
                                      rows, 2'000),
            ObservationApplied::NoEntry);
  EXPECT_EQ(apply_checker_observation(rig.status, rig.analysis, "src-2", "key-1", link.stamps[1],
                                      rows, 2'000),
            ObservationApplied::NoEntry);
  // A clock that went backwards applies nothing; the rows come back with the model's events.
  rows.assign(1, model::Event{});
  EXPECT_EQ(apply_checker_observation(rig.status, rig.analysis, "src-1", "key-1", link.stamps[1],
                                      rows, 1'500),
            ObservationApplied::ClockRegressed);
  EXPECT_GT(rows.size(), 1u);
}

}  // namespace
}  // namespace rtc
