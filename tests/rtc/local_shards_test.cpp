// Placement (the published FNV-1a vectors, the worked example, an independent python3 placement),
// registration at the counter's end, the one outstanding mutation window and its grants, the lane
// scan order, precharged slots, commit bounds, shard counters and the recorder entry credit.
#include "rtc/local_shards.hpp"

#include "rtc/local_app_controls.hpp"
#include "rtc/local_runtime.hpp"

#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rtc {
namespace {

constexpr std::uint64_t kShardTestMax = std::numeric_limits<std::uint64_t>::max();

// Plain FNV-1a 64 without a domain byte, for the published vectors.
std::uint64_t fnv_plain_vector(std::string_view bytes) {
  std::uint64_t h = kFnvOffsetBasis;
  for (const char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * kFnvPrime;
  return h;
}

// A clock that answers one fixed uptime reading.
class ShardFixedClock : public common::ClockSource {
 public:
  explicit ShardFixedClock(std::uint64_t ns) : ns_(ns) {}
  int read(common::ClockId, timespec* out) override {
    out->tv_sec = static_cast<time_t>(ns_ / 1'000'000'000);
    out->tv_nsec = static_cast<long>(ns_ % 1'000'000'000);
    return 0;
  }
  std::uint64_t ns_;
};

std::shared_ptr<RuntimeTopology> running_shard_topology(std::uint64_t owners,
                                                        std::uint64_t shards) {
  auto topology = RuntimeTopology::make(owners, shards);
  EXPECT_TRUE(topology.has_value());
  (*topology)->start_running();
  return *topology;
}

TEST(RtcLocalShards, PublishedFnvVectors) {
  struct Case {
    std::string_view input;
    std::uint64_t hash;
  };
  for (const Case c : {Case{"", 0xcbf29ce484222325ULL}, Case{"a", 0xaf63dc4c8601ec8cULL},
                       Case{"foobar", 0x85944171f73967e8ULL}}) {
    EXPECT_EQ(fnv_plain_vector(c.input), c.hash) << c.input;
  }
  // After the domain byte alone the running value is the documented one.
  EXPECT_EQ(fnv1a_64(kOwnerDomain, ""), 0xaf63bc4c8601b62cULL);
  EXPECT_EQ(fnv1a_64(kShardDomain, ""), 0xaf63bf4c8601bb45ULL);
  EXPECT_EQ(fnv1a_64(kOwnerDomain, "abc"), fnv_plain_vector(std::string("\x01") + "abc"));
}

TEST(RtcLocalShards, WorkedExampleAndRefusals) {
  EXPECT_EQ(fnv1a_64(kOwnerDomain, "abc"), 0xca907677e91e9e04ULL);
  EXPECT_EQ(fnv1a_64(kShardDomain, "abc"), 0x6fb5de8fa8b485ebULL);
  auto topology = RuntimeTopology::make(4, 8);
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(place_source(topology->get(), 0, "abc").value(), (SourcePlacement{0, 3}));
  EXPECT_EQ(place_source(4, 8, "abc").value(), (SourcePlacement{0, 3}));

  struct Case {
    const RuntimeTopology* topology;
    std::uint64_t owner;
    std::string_view identity;
    const char* text;
  };
  for (const Case c : {Case{topology->get(), 1, "abc", "source belongs to a different I/O owner"},
                       Case{topology->get(), 0, "", "empty source identity"},
                       Case{nullptr, 0, "", "missing fixed topology"},
                       Case{nullptr, 0, "abc", "missing fixed topology"}}) {
    auto placed = place_source(c.topology, c.owner, c.identity);
    ASSERT_FALSE(placed.has_value()) << c.identity;
    EXPECT_EQ(placed.error(), c.text);
  }
  EXPECT_EQ(place_in_topology(nullptr, "abc").error(), "missing original topology");
  EXPECT_EQ(place_source(4, 8, "").error(), "empty source identity");
  EXPECT_EQ(RuntimeTopology::make(kShardTestMax, 2).error(), "lane overflow");

  // Letter case makes another identity.
  EXPECT_NE(fnv1a_64(kOwnerDomain, "Studio-A"), fnv1a_64(kOwnerDomain, "studio-a"));
  // The launch plan's placement and the running topology's agree for every identity.
  for (const std::string id : {"abc", "studio-a", "Studio-A", "x", "0123456789abcdef"}) {
    EXPECT_EQ(place_source(4, 8, id).value(), place_in_topology(topology->get(), id).value());
  }
}

TEST(RtcLocalShards, IndependentPythonPlacement) {
  const std::vector<std::string> ids = {"abc", "studio-a", "Studio-A", "rtp:239.1.2.3:5004",
                                        "\xc3\xa9t\xc3\xa9"};
  std::string script =
      "import sys\n"
      "def f(d, s):\n"
      "  h = 0xcbf29ce484222325\n"
      "  for b in bytes([d]) + s:\n"
      "    h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff\n"
      "  return h\n"
      "for line in sys.stdin.buffer.read().split(b'\\n'):\n"
      "  if line:\n"
      "    s = bytes.fromhex(line.decode())\n"
      "    print(f(1, s) % 4, f(2, s) % 8, f(3, s) % 5)\n";
  const std::string path = ::testing::TempDir() + "rtc_placement.py";
  const std::string input = ::testing::TempDir() + "rtc_placement.in";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    FILE* in = std::fopen(input.c_str(), "w");
    ASSERT_NE(in, nullptr);
    for (const auto& id : ids) {
      for (const unsigned char c : id) std::fprintf(in, "%02x", c);
      std::fputc('\n', in);
    }
    std::fclose(in);
  }
  const std::string command = "python3 " + path + " < " + input + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::array<unsigned long long, 3>> python;
  std::array<unsigned long long, 3> row{};
  while (std::fscanf(pipe, "%llu %llu %llu", &row[0], &row[1], &row[2]) == 3) python.push_back(row);
  const int status = ::pclose(pipe);
  if (status != 0 || python.empty()) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(python.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto placed = place_source(4, 8, ids[i]).value();
    EXPECT_EQ(placed.owner, python[i][0]) << ids[i];
    EXPECT_EQ(placed.shard, python[i][1]) << ids[i];
    EXPECT_EQ(checker_slot(ids[i], 5), python[i][2]) << ids[i];
  }
}

TEST(RtcLocalShards, RegistrationAtTheCounterEnd) {
  std::uint64_t counter = kShardTestMax - 2;
  EXPECT_EQ(next_registration(counter).value(), kShardTestMax - 1);
  EXPECT_EQ(next_registration(counter).value(), kShardTestMax);
  EXPECT_EQ(next_registration(counter).error(), "RTC registration exhausted");
  EXPECT_EQ(counter, kShardTestMax);

  // Through the runtime: an empty identity is refused before any counter moves.
  MutationRuntime runtime;
  runtime.topology = running_shard_topology(2, 2);
  runtime.owner_stops = {std::make_shared<OwnerStopFlag>(), std::make_shared<OwnerStopFlag>()};
  runtime.owner_live = {std::make_shared<std::atomic<bool>>(true),
                        std::make_shared<std::atomic<bool>>(true)};
  runtime.registration_counter = kShardTestMax - 1;
  ShardFixedClock clock(1'000);
  EXPECT_EQ(register_source(runtime, "", 2'000, clock).error(), "empty source identity");
  EXPECT_EQ(runtime.registration_counter, kShardTestMax - 1);
  auto first = register_source(runtime, "abc", 2'000, clock);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->registration_sequence, kShardTestMax);
  EXPECT_EQ(first->owner, fnv1a_64(kOwnerDomain, "abc") % 2);
  EXPECT_EQ(first->mutation->transaction, 1u);
  first->mutation.reset();
  EXPECT_EQ(register_source(runtime, "abc", 2'000, clock).error(), "RTC registration exhausted");
}

TEST(RtcLocalShards, OneOutstandingMutationWindow) {
  MutationRuntime runtime;
  auto topology = RuntimeTopology::make(2, 2).value();
  runtime.topology = topology;
  runtime.owner_stops = {std::make_shared<OwnerStopFlag>(), std::make_shared<OwnerStopFlag>()};
  runtime.owner_live = {std::make_shared<std::atomic<bool>>(true),
                        std::make_shared<std::atomic<bool>>(true)};
  ShardFixedClock clock(1'000);
  const std::string outstanding = "local mutation unavailable/outstanding";
  // Before GO no window opens.
  EXPECT_EQ(reserve_local_mutation(runtime, 5'000, clock).error(), outstanding);
  topology->start_running();

  auto first = reserve_local_mutation(runtime, 5'000, clock);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->transaction, 1u);
  EXPECT_EQ(reserve_local_mutation(runtime, 5'000, clock).error(), outstanding);
  first->reset();
  auto second = reserve_local_mutation(runtime, 5'000, clock);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->transaction, 2u);
  second->reset();

  // A deadline already reached, an owner not live, an owner stopping, an exhausted sequence.
  EXPECT_EQ(reserve_local_mutation(runtime, 1'000, clock).error(), outstanding);
  runtime.owner_live[1]->store(false);
  EXPECT_EQ(reserve_local_mutation(runtime, 5'000, clock).error(), outstanding);
  runtime.owner_live[1]->store(true);
  runtime.owner_stops[0]->raise();
  EXPECT_EQ(reserve_local_mutation(runtime, 5'000, clock).error(), outstanding);
  runtime.owner_stops[0]->stopping.store(false);
  runtime.mutation_sequence = kShardTestMax;
  EXPECT_EQ(reserve_local_mutation(runtime, 5'000, clock).error(), "mutation sequence exhausted");
}

TEST(RtcLocalShards, TokenChecksAgainstTheWindow) {
  auto topology = running_shard_topology(4, 8);
  auto make_control = [&](std::uint64_t deadline) {
    auto control = std::make_shared<LocalMutationControl>();
    for (int i = 0; i < 4; ++i) control->owner_stops.push_back(std::make_shared<OwnerStopFlag>());
    control->deadline_ns = deadline;
    control->topology = topology;
    control->transaction = 7;
    return control;
  };
  auto control = make_control(10'000);
  const LocalMutationToken token{topology, 0, std::this_thread::get_id()};
  const std::string refused = "foreign/expired local mutation";

  ShardFixedClock before(9'999), at(10'000);
  auto grant = check_local_mutation(token, control, before);
  ASSERT_TRUE(grant.has_value());
  EXPECT_TRUE(mutation_covers_source(*grant, control, "abc"));  // "abc" places on owner 0
  EXPECT_TRUE(token_covers_source(*grant, token, "abc"));
  EXPECT_FALSE(mutation_covers_source(*grant, make_control(10'000), "abc"));
  EXPECT_FALSE(mutation_covers_source(*grant, control, ""));

  EXPECT_EQ(check_local_mutation(token, control, at).error(), refused);
  // Another thread, no thread, another topology, an owner out of range.
  std::string from_other;
  std::thread([&] {
    auto other = check_local_mutation(token, control, before);
    from_other = other ? "granted" : other.error();
  }).join();
  EXPECT_EQ(from_other, refused);
  EXPECT_EQ(check_local_mutation(LocalMutationToken{topology, 0, {}}, control, before).error(),
            refused);
  const LocalMutationToken earlier{running_shard_topology(4, 8), 0, std::this_thread::get_id()};
  EXPECT_EQ(check_local_mutation(earlier, control, before).error(), refused);
  EXPECT_EQ(check_local_mutation(LocalMutationToken{topology, 4, std::this_thread::get_id()},
                                 control, before)
                .error(),
            refused);
  // Any owner stopping closes the window for every token.
  control->owner_stops[3]->raise();
  EXPECT_EQ(check_local_mutation(token, control, before).error(), refused);
  control->owner_stops[3]->stopping.store(false);
  control->close();
  EXPECT_EQ(check_local_mutation(token, control, before).error(), refused);
  auto fresh = make_control(10'000);
  topology->stop();
  EXPECT_EQ(check_local_mutation(token, fresh, before).error(), refused);
}

TEST(RtcLocalShards, LaneScanOrder) {
  auto topology = running_shard_topology(1, 1);
  LaneScan scan;
  std::vector<LaneProducer> producers;
  for (int i = 0; i < 3; ++i) {
    auto ring = SpscRing::with_capacity<LaneSlot>(4);
    ASSERT_TRUE(ring.has_value());
    producers.push_back(
        LaneProducer{std::move(ring->producer), topology, 0, 64, 0, std::this_thread::get_id()});
    scan.rings.push_back(std::move(ring->consumer));
  }
  auto id = std::make_shared<const std::string>("abc");
  auto push = [&](std::size_t ring, std::uint64_t value) {
    LaneItem item;
    item.identity = id;
    item.values[0] = value;
    ASSERT_TRUE(push_lane_item(producers[ring], std::move(item)).has_value());
  };
  // Only ring 1 holds items: it answers every call until empty.
  push(1, 10);
  push(1, 11);
  for (const std::uint64_t expected : {10u, 11u}) {
    auto next = next_pending_ring(scan);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->first, 1u);
    EXPECT_EQ(next->second.item.values[0], expected);
  }
  EXPECT_FALSE(next_pending_ring(scan).has_value());
  // Rings 0 and 2: calls alternate; an empty-kind slot is consumed and skipped.
  push(0, 1);
  push(0, 2);
  push(2, 3);
  push(2, 4);
  std::vector<std::size_t> order;
  while (auto next = next_pending_ring(scan)) order.push_back(next->first);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_NE(order[0], order[1]);
  EXPECT_EQ(order[0], order[2]);
  EXPECT_EQ(order[1], order[3]);

  // Handed back: another thread, another shard's source, a ring that is full.
  LaneItem item;
  item.identity = id;
  std::thread([&] { EXPECT_FALSE(push_lane_item(producers[0], item).has_value()); }).join();
  auto two_shards = running_shard_topology(1, 8);
  LaneProducer wrong{
      SpscProducer<LaneSlot>(),  two_shards, (fnv1a_64(kShardDomain, "abc") + 1) % 8, 64, 0,
      std::this_thread::get_id()};
  EXPECT_FALSE(push_lane_item(wrong, item).has_value());
  for (int i = 0; i < 4; ++i) push(0, 100 + i);
  ShardEventCounters counters(true);
  auto full = push_lane_item(producers[0], item, &counters);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(counters.word(13), 1u);
}

TEST(RtcLocalShards, PrechargedSlotEdges) {
  const std::uint64_t header = sizeof(PrechargedSlotHeader);
  auto slot = new_precharged_slot(std::vector<std::uint8_t>(100 + header), 100 + header);
  auto too_big = claim_precharged_metadata_slot(slot, 101);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message, "precharged metadata slot too small");
  EXPECT_EQ(claim_precharged_metadata_slot(slot, kShardTestMax).error().message,
            "precharged metadata slot too small");
  auto guard = claim_precharged_metadata_slot(slot, 100);
  ASSERT_TRUE(guard.has_value());
  auto busy = claim_precharged_metadata_slot(slot, 1);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, PrechargedRefusal::WouldBlock);
  EXPECT_EQ(busy.error().message, "precharged metadata slot remains in use");
  guard->reset();
  EXPECT_TRUE(claim_precharged_metadata_slot(slot, 1).has_value());
}

TEST(RtcLocalShards, CommitBounds) {
  auto topology = RuntimeTopology::make(1, 4).value();
  const std::uint64_t lane = fnv1a_64(kShardDomain, "abc") % 4;
  struct Case {
    std::optional<std::uint64_t> bound;
    std::uint64_t added;
    const char* text;
  };
  for (const Case c :
       {Case{std::nullopt, 32 * kCommitSlotBytes + kSourceCommitRecordBytes, nullptr},
        Case{32, 32 * kCommitSlotBytes + kSourceCommitRecordBytes, nullptr},
        Case{1, kCommitSlotBytes + kSourceCommitRecordBytes, nullptr},
        Case{2, 0, "invalid source commit bound"}}) {
    std::uint64_t total = 5;
    auto added = add_commit_bound(total, *topology, lane, "abc", c.bound);
    EXPECT_EQ(added.has_value(), c.text == nullptr);
    if (c.text != nullptr) {
      EXPECT_EQ(added.error(), c.text);
    }
    EXPECT_EQ(total, 5 + c.added);
  }
  std::uint64_t other = 0;
  EXPECT_TRUE(add_commit_bound(other, *topology, (lane + 1) % 4, "abc", 32).has_value());
  EXPECT_EQ(other, 0u);
  std::uint64_t full = kShardTestMax;
  EXPECT_EQ(add_commit_bound(full, *topology, lane, "abc", 1).error(), "commit sum overflow");
}

TEST(RtcLocalShards, CountShardSources) {
  const std::vector<std::string> none;
  EXPECT_EQ(count_shard_sources(none, none, nullptr, 0).value(), 0u);
  const std::vector<std::string> a = {"abc"};
  EXPECT_EQ(count_shard_sources(a, none, nullptr, 0).error(), "missing original topology");
  auto topology = RuntimeTopology::make(4, 8).value();
  EXPECT_EQ(count_shard_sources(a, a, topology.get(), 3).value(), 2u);
  EXPECT_EQ(count_shard_sources(a, a, topology.get(), 4).value(), 0u);
  const std::vector<std::string> empty = {""};
  EXPECT_EQ(count_shard_sources(a, empty, topology.get(), 3).error(), "empty source identity");
}

TEST(RtcLocalShards, FindByIdentity) {
  const std::vector<std::string> sorted = {"a", "ab", "b", "\xc3\xa9"};
  struct Case {
    std::string_view id;
    bool found;
    std::size_t index;
  };
  for (const Case c : {Case{"a", true, 0}, Case{"ab", true, 1}, Case{"aa", false, 1},
                       Case{"\xc3\xa9", true, 3}, Case{"c", false, 3}, Case{"", false, 0}}) {
    const auto [found, index] = find_by_identity(sorted, c.id);
    EXPECT_EQ(found, c.found) << c.id;
    EXPECT_EQ(index, c.index) << c.id;
  }
}

TEST(RtcLocalShards, ShardCountersSaturateAndPublish) {
  ShardFixedClock clock(500'000'000);
  ShardEventCounters counters(true, clock);
  ShardCounterPublication publication;
  counters.count(12, &publication);
  EXPECT_EQ(counters.word(12), 1u);
  EXPECT_EQ(counters.word(1), 12u);
  EXPECT_EQ(counters.word(2), 500'000'000u);
  auto copy = publication.read();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ((*copy)[12], 1u);
  EXPECT_EQ(publication.sequence.load(), 2u);
  // Kinds 14, 15 and 17 never change the phase.
  counters.count(14);
  EXPECT_EQ(counters.word(1), 12u);
  // Within 100 ms nothing is published again.
  counters.count(13, &publication);
  EXPECT_EQ(publication.sequence.load(), 2u);
  // A publication needs a clock reading: a kind that changes the phase takes one.
  clock.ns_ += 100'000'000;
  counters.count(13, &publication);
  EXPECT_EQ(publication.sequence.load(), 2u);
  counters.count(12, &publication);
  EXPECT_EQ(publication.sequence.load(), 4u);

  ShardEventCounters disabled(false, clock);
  disabled.count(12);
  EXPECT_EQ(disabled.word(12), 0u);
}

// A credit ring of capacity 8 with `used` slots taken.
struct EntryCreditFixture {
  SpscPair<int> ring;
  NativeSinkCredit sink;
  explicit EntryCreditFixture(int used) : ring(*SpscRing::with_capacity<int>(8)) {
    for (int i = 0; i < used; ++i) (void)ring.producer.try_push(i);
    auto entry = std::make_shared<RecorderEntry>();
    entry->configured = true;
    entry->lane_generation = 3;
    entry->lane_table_identity = 9;
    entry->lane_count = 1;
    entry->lanes = std::vector<RecorderLaneState>(1);
    entry->lanes[0].state.store(1);
    entry->ring_generation = 3;
    entry->ring_count = 1;
    entry->credit_rings = {credit_ring_ref(ring.producer)};
    auto table = std::make_shared<RecorderLaneTable>();
    table->identity = 9;
    table->readiness.store(2);
    sink.recorder_attached = true;
    sink.entry = std::move(entry);
    sink.sink_generation = 3;
    sink.lane_table = std::move(table);
  }
};

TEST(RtcLocalShards, RecorderEntryCredit) {
  NativeSinkCredit bare;
  EXPECT_EQ(check_entry_credit(bare, 0), EntryCredit::Proceed);
  EXPECT_EQ(check_entry_credit(bare, 1'000), EntryCredit::Proceed);

  EntryCreditFixture three_used(3);
  EXPECT_EQ(check_entry_credit(three_used.sink, 5), EntryCredit::Proceed);
  EXPECT_EQ(check_entry_credit(three_used.sink, 6), EntryCredit::Wait);
  EXPECT_EQ(recorder_entry_has_room(three_used.sink, 6), 0u);
  EXPECT_FALSE(three_used.sink.first_refusal.has_value());

  // Zero entries: credit geometry, kept first-wins over a later lane refusal.
  EntryCreditFixture zero(0);
  EXPECT_EQ(check_entry_credit(zero.sink, 0), EntryCredit::Unavailable);
  EXPECT_EQ(zero.sink.first_refusal, EntryRefusal::CreditGeometry);
  zero.sink.entry->lanes[0].state.store(0);
  EXPECT_EQ(recorder_entry_has_room(zero.sink, 1), 2u);
  EXPECT_EQ(zero.sink.first_refusal, EntryRefusal::CreditGeometry);

  // A lane refusal first, then geometry: the lane reason stays.
  EntryCreditFixture lane(0);
  lane.sink.lane_table->readiness.store(1);
  EXPECT_EQ(check_entry_credit(lane.sink, 1), EntryCredit::Unavailable);
  lane.sink.lane_table->readiness.store(2);
  EXPECT_EQ(check_entry_credit(lane.sink, 9), EntryCredit::Unavailable);
  EXPECT_EQ(lane.sink.first_refusal, EntryRefusal::LaneUnavailable);

  // A consumer gone is a lane refusal; a borrowed entry is refused without a reason.
  EntryCreditFixture gone(0);
  { auto consumer = std::move(gone.ring.consumer); }
  EXPECT_EQ(check_entry_credit(gone.sink, 1), EntryCredit::Unavailable);
  EXPECT_EQ(gone.sink.first_refusal, EntryRefusal::LaneUnavailable);
  EntryCreditFixture borrowed(0);
  borrowed.sink.entry->borrow.store(1);
  EXPECT_EQ(check_entry_credit(borrowed.sink, 1), EntryCredit::Unavailable);
  EXPECT_FALSE(borrowed.sink.first_refusal.has_value());

  // The owner's probe names its refusals.
  EXPECT_EQ(probe_entry_credit(&three_used.sink, 5).value(), EntryCredit::Proceed);
  EXPECT_EQ(probe_entry_credit(nullptr, 1).error(), "original Native sink quarantined after panic");
  three_used.sink.quarantined = true;
  EXPECT_EQ(probe_entry_credit(&three_used.sink, 1).error(),
            "original Native sink quarantined after panic");
  EXPECT_EQ(probe_entry_credit(&borrowed.sink, 1).error(),
            "original Recorder entry credit unavailable");
}

TEST(RtcLocalShards, QuotaScopePreparation) {
  auto topology = TopologyRef(RuntimeTopology::make(1, 4).value());
  const std::uint64_t lane = fnv1a_64(kShardDomain, "abc") % 4;
  auto controls = std::make_shared<ControlBacking>();
  auto budget = std::make_shared<RecorderControlBudget>(10'000'000);
  const auto geometry = quota_scope_geometry(3, 1, 4).value();

  // Paid from the control budget; exactly n scope buffers.
  {
    auto scope = prepare_quota_scope(1, nullptr, controls, budget, topology, lane, "abc", 1, 4);
    ASSERT_TRUE(scope.has_value()) << scope.error().message;
    EXPECT_EQ(scope->scope_buffers.size(), 4u);
    EXPECT_EQ(scope->control_a.size(), geometry.control_a);
    EXPECT_EQ(scope->backing.bytes(), geometry.total);
    EXPECT_EQ(budget->used.load(), geometry.total);
    EXPECT_EQ(scope->window_bytes, 1'048'576u);
  }
  EXPECT_EQ(budget->used.load(), 0u);  // given back with the scope

  struct Case {
    std::uint64_t lane, index, count;
    std::string_view identity;
    const char* text;
  };
  for (const Case c : {Case{(lane + 1) % 4, 1, 4, "abc", "invalid original source quota geometry"},
                       Case{lane, 0, 4, "abc", "invalid original source quota geometry"},
                       Case{lane, 4, 4, "abc", "invalid original source quota geometry"},
                       Case{lane, 1, 4, "", "invalid original source quota geometry"}}) {
    auto scope = prepare_quota_scope(1, nullptr, controls, budget, topology, c.lane, c.identity,
                                     c.index, c.count);
    ASSERT_FALSE(scope.has_value());
    EXPECT_EQ(scope.error().message, c.text);
  }
  EXPECT_EQ(
      prepare_quota_scope(1, nullptr, controls, budget, nullptr, lane, "abc", 1, 4).error().message,
      "missing original topology");

  // From a lifecycle budget: exactly at its limit, one byte short, closed, another recorder's.
  auto lifecycle = std::make_shared<RecorderLifecycleBudget>();
  lifecycle->recorder = 7;
  lifecycle->limit = geometry.total;
  {
    auto scope = prepare_quota_scope(7, lifecycle, nullptr, nullptr, topology, lane, "abc", 1, 4);
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(lifecycle->used.load(), geometry.total);
  }
  lifecycle->limit = geometry.total - 1;
  EXPECT_EQ(
      prepare_quota_scope(7, lifecycle, nullptr, nullptr, topology, lane, "abc", 1, 4).error().code,
      7);
  EXPECT_EQ(
      prepare_quota_scope(8, lifecycle, nullptr, nullptr, topology, lane, "abc", 1, 4).error().code,
      2);
  lifecycle->limit = geometry.total;
  lifecycle->closed.store(true);
  EXPECT_EQ(
      prepare_quota_scope(7, lifecycle, nullptr, nullptr, topology, lane, "abc", 1, 4).error().code,
      3);
  EXPECT_EQ(lifecycle->used.load(), 0u);
}

}  // namespace
}  // namespace rtc
