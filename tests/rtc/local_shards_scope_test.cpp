// The owner's lookup of a recorded source, capture-stop scopes and their cutoffs, quota helper and
// scope identity checks, commit bounds of installed sources and of a planned commit geometry, and
// the entry-credit snapshot and retirement probe.
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/source.hpp"
#include "rtc/capture_binding.hpp"
#include "rtc/local_shards.hpp"
#include "rtc/native_source.hpp"
#include "support/model_fixtures.hpp"

namespace rtc {
namespace {

// Separate uptime and monotonic readings; either may fail.
class ScopeClock final : public common::ClockSource {
 public:
  std::uint64_t uptime = 5'000'000'000;
  std::uint64_t monotonic = 9'000'000'000;
  bool fail_uptime = false, fail_monotonic = false;
  int read(common::ClockId id, timespec* out) override {
    const bool up = id == common::ClockId::Uptime;
    if (up ? fail_uptime : fail_monotonic) return -1;
    const std::uint64_t ns = up ? uptime : monotonic;
    out->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    out->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return 0;
  }
};

TEST(RtcLocalShardsScope, FindRecorderSource) {
  // "abc" lives on owner 0 of 4.
  auto topology = RuntimeTopology::make(4, 8).value();
  CallbackOwner a, b;
  a.source_id = "abc";
  b.source_id = "zz";
  OwnerSourceState sa, sb;
  sa.owner = &a;
  sb.owner = &b;
  std::vector<OwnerSourceState*> live{&sb, &sa};
  std::vector<OwnerSourceState*> dormant{&sb};
  auto owner = [&] {
    RecorderSourceOwner o;
    o.thread = std::this_thread::get_id();
    o.running = true;
    o.topology = topology.get();
    o.index = 0;
    o.live_shard = std::span<OwnerSourceState* const>(live);
    o.dormant = dormant;
    return o;
  };
  EXPECT_EQ(find_recorder_source(owner(), "abc").value(), &sa);

  struct Case {
    const char* name;
    std::function<void(RecorderSourceOwner&)> change;
    std::string identity;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another thread", [](auto& o) { o.thread = std::thread::id(); }, "abc",
       "actual source owner unavailable"},
      {"not running", [](auto& o) { o.running = false; }, "abc", "actual source owner unavailable"},
      {"stopping", [](auto& o) { o.stopping = true; }, "abc", "actual source owner unavailable"},
      {"no topology", [](auto& o) { o.topology = nullptr; }, "abc", "missing fixed topology"},
      {"empty identity", [](auto&) {}, "", "empty source identity"},
      {"another owner's source", [](auto& o) { o.index = 1; }, "abc",
       "source belongs to a different I/O owner"},
      {"only the dormant list before activation", [](auto& o) { o.live_shard.reset(); }, "abc",
       "actual recorder source absent"},
  };
  for (const Case& c : cases) {
    RecorderSourceOwner o = owner();
    c.change(o);
    auto got = find_recorder_source(o, c.identity);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.text) << c.name;
  }
  // Before activation the dormant list is walked.
  dormant.push_back(&sa);
  RecorderSourceOwner before = owner();
  before.live_shard.reset();
  EXPECT_EQ(find_recorder_source(before, "abc").value(), &sa);
}

TEST(RtcLocalShardsScope, CaptureStopScopeLiveness) {
  auto topology = RuntimeTopology::make(2, 2).value();
  topology->start_running();
  auto flags = std::make_shared<SourceLiveFlags>();
  auto make = [&] {
    auto scope = std::make_unique<CaptureStopScope>();
    scope->deadline_ns = 6'000'000'000;
    scope->topology = topology;
    scope->owner_stops = {std::make_shared<OwnerStopFlag>(), std::make_shared<OwnerStopFlag>()};
    scope->source = flags;
    scope->monotonic_cutoff_ns = 10'000'000'000;
    scope->second_monotonic_cutoff_ns = 9'500'000'000;
    return scope;
  };
  struct Case {
    const char* name;
    std::function<void(CaptureStopScope&, ScopeClock&)> change;
    bool scope_live;
    bool stop_live;
  };
  const std::vector<Case> cases = {
      {"as made", [](auto&, auto&) {}, true, true},
      {"deadline reached", [](auto&, auto& c) { c.uptime = 6'000'000'000; }, false, false},
      {"cancelled", [](auto& s, auto&) { s.cancelled.store(true); }, false, false},
      {"an owner stopping", [](auto& s, auto&) { s.owner_stops[1]->raise(); }, false, false},
      {"no topology", [](auto& s, auto&) { s.topology.reset(); }, false, false},
      {"uptime unreadable", [](auto&, auto& c) { c.fail_uptime = true; }, false, false},
      {"monotonic unreadable", [](auto&, auto& c) { c.fail_monotonic = true; }, false, false},
      {"monotonic at the cutoff", [](auto&, auto& c) { c.monotonic = 10'000'000'000; }, false,
       false},
      {"monotonic at the second cutoff only", [](auto&, auto& c) { c.monotonic = 9'500'000'000; },
       true, false},
      {"one below the second cutoff", [](auto&, auto& c) { c.monotonic = 9'499'999'999; }, true,
       true},
  };
  for (const Case& c : cases) {
    auto scope = make();
    ScopeClock clock;
    c.change(*scope, clock);
    EXPECT_EQ(capture_stop_scope_live(*scope, clock), c.scope_live) << c.name;
    EXPECT_EQ(capture_stop_live(*scope, clock), c.stop_live) << c.name;
  }
  ScopeClock clock;
  auto scope = make();
  flags->retired.store(true);
  EXPECT_FALSE(capture_stop_scope_live(*scope, clock)) << "retired source";
  flags->retired.store(false);
  flags->close.store(true);
  EXPECT_FALSE(capture_stop_scope_live(*scope, clock)) << "closing source";
  flags->close.store(false);
  topology->stop();
  EXPECT_FALSE(capture_stop_scope_live(*scope, clock)) << "runtime stopping";
}

TEST(RtcLocalShardsScope, QuotaHelperAndScopeIdentity) {
  EXPECT_TRUE(quota_helper_pristine({}));
  const std::vector<std::function<void(QuotaHelperState&)>> busy = {
      [](auto& h) { h.pending_reservation = 0; }, [](auto& h) { h.installed_slots = 1; },
      [](auto& h) { h.pending_replies = 1; }, [](auto& h) { h.pending_commands = 1; },
      [](auto& h) { h.pending_finalisations = 1; }};
  for (std::size_t i = 0; i < busy.size(); ++i) {
    QuotaHelperState h;
    busy[i](h);
    EXPECT_FALSE(quota_helper_pristine(h)) << i;
  }

  const QuotaScopeIdentity base{"abc", 1, 2, 3, "install-1", 4, 5};
  EXPECT_TRUE(same_scope_identity(base, base));
  const std::vector<std::function<void(QuotaScopeIdentity&)>> differ = {
      [](auto& s) { s.source = "ABC"; },
      [](auto& s) { s.owner = 0; },
      [](auto& s) { s.lane = 0; },
      [](auto& s) { s.generation = 0; },
      [](auto& s) { s.installation = "install"; },
      [](auto& s) { s.installation_counter = 0; },
      [](auto& s) { s.scope_counter = 0; }};
  for (std::size_t i = 0; i < differ.size(); ++i) {
    QuotaScopeIdentity other = base;
    differ[i](other);
    EXPECT_FALSE(same_scope_identity(base, other)) << i;
  }
}

config::SourceConfig scope_l24_source(const char* id) {
  config::SourceConfig s = test_support::native_source(id, 2);
  s.format = config::PcmFormat::L24;
  return s;
}

std::shared_ptr<CaptureSourceBinding> scope_binding(const config::SourceConfig& settings) {
  auto b = std::make_shared<CaptureSourceBinding>();
  b->settings = settings;
  b->owner_state = std::make_shared<std::atomic<std::uint8_t>>(kOwnerRunning);
  b->stop_flags = {common::make_stop_flag()};
  b->retire_flag = std::make_shared<std::atomic<bool>>(false);
  b->counter = 40;
  return b;
}

TEST(RtcLocalShardsScope, InstalledCommitBounds) {
  const auto topology_ref = RuntimeTopology::make(1, 4).value();
  const RuntimeTopology& topology = *topology_ref;
  const config::SourceConfig pcm = scope_l24_source("abc");
  const std::uint64_t lane = fnv1a_64(kShardDomain, "abc") % 4;
  config::SourceConfig am824 = pcm;
  am824.input_encoding = config::InputEncoding::Am824;
  const std::uint64_t one = kCommitSlotBytes + kSourceCommitRecordBytes;
  const std::uint64_t thirty_two = 32 * kCommitSlotBytes + kSourceCommitRecordBytes;

  std::uint64_t total = 0;
  ASSERT_TRUE(add_installed_commit_bound(total, topology, lane, pcm, scope_binding(pcm).get()));
  EXPECT_EQ(total, one) << "decoded PCM: one slot and one record";
  ASSERT_TRUE(add_installed_commit_bound(total, topology, lane, am824, scope_binding(am824).get()));
  EXPECT_EQ(total, one + thirty_two) << "AM824: 32 slots and one record";
  ASSERT_TRUE(add_installed_commit_bound(total, topology, lane, pcm, nullptr));
  EXPECT_EQ(total, one + 2 * thirty_two) << "not installed: 32";
  ASSERT_TRUE(add_installed_commit_bound(total, topology, (lane + 1) % 4, pcm, nullptr));
  EXPECT_EQ(total, one + 2 * thirty_two) << "another lane's source";

  auto changed = add_installed_commit_bound(total, topology, lane, pcm, scope_binding(am824).get());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "commit geometry source declaration changed before admission");
  EXPECT_EQ(total, one + 2 * thirty_two);
}

TEST(RtcLocalShardsScope, CommitBoundOfAPlannedGeometry) {
  const auto settings = scope_l24_source("abc");
  auto make = [&] {
    CommitGeometryWitness g;
    g.deadline_ns = 6'000'000'000;
    g.generation = std::make_shared<std::atomic<std::uint64_t>>(7);
    g.planned_generation = 7;
    g.sources.push_back({"abc", 1, scope_binding(settings), 40});
    return g;
  };
  ScopeClock clock;
  {
    const CommitGeometryWitness g = make();
    EXPECT_EQ(commit_bound_of(g, "abc", clock).value(), 1u);
    EXPECT_EQ(commit_bound_of(g, "other", clock).value(), 32u) << "unlisted";
  }
  constexpr const char* kGeneration = "original commit geometry generation changed";
  constexpr const char* kSource = "original commit geometry source retired or changed";
  struct Case {
    const char* name;
    std::function<void(CommitGeometryWitness&, ScopeClock&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"deadline reached", [](auto&, auto& c) { c.uptime = 6'000'000'000; }, kGeneration},
      {"clock unreadable", [](auto&, auto& c) { c.fail_uptime = true; }, kGeneration},
      {"generation moved",
       [](auto& g, auto&) {
         std::const_pointer_cast<std::atomic<std::uint64_t>>(g.generation)->store(8);
       },
       kGeneration},
      {"retired",
       [](auto& g, auto&) {
         std::const_pointer_cast<CaptureSourceBinding>(g.sources[0].binding)
             ->retire_flag->store(true);
       },
       kSource},
      {"owner not running",
       [](auto& g, auto&) {
         std::const_pointer_cast<CaptureSourceBinding>(g.sources[0].binding)->owner_state->store(0);
       },
       kSource},
      {"closing",
       [](auto& g, auto&) {
         std::const_pointer_cast<CaptureSourceBinding>(g.sources[0].binding)
             ->stop_flags[0]
             ->raise();
       },
       kSource},
      {"counter moved", [](auto& g, auto&) { g.sources[0].planned_counter = 39; }, kSource},
      {"no binding", [](auto& g, auto&) { g.sources[0].binding.reset(); }, kSource},
  };
  for (const Case& c : cases) {
    CommitGeometryWitness g = make();
    ScopeClock cl;
    c.change(g, cl);
    auto got = commit_bound_of(g, "abc", cl);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.text) << c.name;
  }
}

// A credit ring of capacity 8 with `used` slots taken.
struct ScopeCreditFixture {
  SpscPair<int> ring;
  NativeSinkCredit sink;
  explicit ScopeCreditFixture(int used) : ring(*SpscRing::with_capacity<int>(8)) {
    for (int i = 0; i < used; ++i) (void)ring.producer.try_push(i);
    auto entry = std::make_shared<RecorderEntry>();
    entry->configured = true;
    entry->lane_generation = entry->ring_generation = 3;
    entry->lane_table_identity = 9;
    entry->lane_count = entry->ring_count = 1;
    entry->lanes = std::vector<RecorderLaneState>(1);
    entry->lanes[0].state.store(1);
    entry->credit_rings = {credit_ring_ref(ring.producer)};
    auto table = std::make_shared<RecorderLaneTable>();
    table->identity = 9;
    table->readiness.store(2);
    sink.recorder_attached = true;
    sink.entry = std::move(entry);
    sink.sink_generation = 3;
    sink.lane_table = std::move(table);
    sink.sink_identity = 77;
  }
};

TEST(RtcLocalShardsScope, EntryCreditSnapshotAndRetirementProbe) {
  ScopeCreditFixture three_used(3);
  std::optional<EntryCreditSnapshot> snapshot;
  EXPECT_EQ(check_entry_credit_with_snapshot(three_used.sink, 6, snapshot), EntryCredit::Wait);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, (EntryCreditSnapshot{9, 77, 3, 0, 0, 3, 8, 5, 6}));
  // A refusal before the free-slot count leaves the snapshot empty, even one filled before.
  EXPECT_EQ(probe_entry_credit_with_snapshot(&three_used.sink, 0, snapshot).error(),
            "original Recorder entry credit unavailable");
  EXPECT_FALSE(snapshot);
  // No recorder: Proceed without a snapshot.
  NativeSinkCredit bare;
  EXPECT_EQ(probe_entry_credit_with_snapshot(&bare, 4, snapshot).value(), EntryCredit::Proceed);
  EXPECT_FALSE(snapshot);

  // Retirement: an exactly matching release proceeds without any credit test.
  auto lease = std::make_shared<int>(1);
  const RecorderReleaseRecord recorded{"abc", 4, 5, lease, false};
  RecorderReleaseRecord current = recorded;
  EXPECT_EQ(probe_retirement_credit(nullptr, &current, recorded).value(), EntryCredit::Proceed);
  // Otherwise six entries through the receive-path probe: 5 free slots wait.
  const std::vector<std::function<void(RecorderReleaseRecord&)>> differ = {
      [](auto& r) { r.identity = "abd"; }, [](auto& r) { r.witness_generation = 5; },
      [](auto& r) { r.witness_sequence = 6; }, [](auto& r) { r.lease = std::make_shared<int>(1); },
      [](auto& r) { r.pending_work = true; }};
  for (std::size_t i = 0; i < differ.size(); ++i) {
    RecorderReleaseRecord other = recorded;
    differ[i](other);
    EXPECT_EQ(probe_retirement_credit(&three_used.sink, &other, recorded).value(),
              EntryCredit::Wait)
        << i;
  }
  EXPECT_EQ(probe_retirement_credit(&three_used.sink, nullptr, recorded).value(),
            EntryCredit::Wait);
  ScopeCreditFixture two_used(2);
  EXPECT_EQ(probe_retirement_credit(&two_used.sink, nullptr, recorded).value(),
            EntryCredit::Proceed);
  EXPECT_EQ(probe_retirement_credit(nullptr, nullptr, recorded).error(),
            "original Native sink quarantined after panic");
}

}  // namespace
}  // namespace rtc
