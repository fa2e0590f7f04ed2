// Writer shards over a temporary recording root: routes by the topology, the pristine rule, the
// shared session's preflight from waiting through leader and member, two shards writing into one
// archive with both inventories' rows read back by sqlite3, the stream registry, the recovery
// intent check and the shard activity test.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "archive/inventory.hpp"
#include "logger/async_writer.hpp"
#include "logger/writer_finalizer.hpp"
#include "logger/writer_shards.hpp"
#include "recording_quota/ledger.hpp"
#include "rtc/local_shards.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace writer_shards_test {

using namespace logger;

constexpr std::string_view kSession = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr std::string_view kOwner = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";

struct ShardRig {
  test_support::TempDir root{"writer-shards"};
  test_support::TempDir data{"writer-shards-data"};
  recording_quota::InstalledLedger installed{std::make_shared<recording_quota::QuotaLedger>()};
  std::shared_ptr<rtc::RuntimeTopology> topology = *rtc::RuntimeTopology::make(1, 2);
  std::vector<std::string> sources;

  ShardRig() {
    // One source for each shard, found by the topology's own route.
    for (int i = 0; sources.size() < 2 && i < 100; ++i) {
      const std::string id = "src-" + std::to_string(i);
      const auto placed = rtc::place_in_topology(topology.get(), id);
      if (placed && placed->shard == sources.size()) sources.push_back(id);
    }
  }
  LoggerWriter unsharded(bool inventory) {
    LoggerWriter w;
    w.root_settings.enabled = true;
    w.root_settings.output_path = root.path();
    w.root_settings.source_ids = sources;
    w.root_settings.programme_selections = {{sources[1], "p"}, {sources[0], "q"}};
    w.root_settings.segment_seconds = 1;
    w.writer_session = std::string(kSession);
    w.archive_owner = std::string(kOwner);
    if (inventory) {
      common::UniqueFd fd(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      EXPECT_TRUE(archive::Inventory::open_or_create(data.path(), fd.get(), kOwner).has_value());
      w.inventory_location = data.path();
    }
    return w;
  }
};

PcmBlock shard_block(const std::vector<std::uint8_t>& samples, std::uint64_t k) {
  PcmBlock b;
  b.producer = "run-1";
  b.samples = samples;
  b.block_sequence = k + 1;
  b.first_sample_position = k * 480;
  b.frames = 480;
  b.channels = 2;
  b.sample_rate = 48000;
  return b;
}

TEST(WriterShards, SourcesAndProgrammesFollowTheirRoute) {
  ShardRig rig;
  ASSERT_EQ(rig.sources.size(), 2u);
  auto built = build_writer_topology(rig.unsharded(false), rig.topology);
  ASSERT_TRUE(built.has_value()) << built.error().error.message();
  ASSERT_EQ(built->size(), 2u);
  for (std::uint64_t b = 0; b < 2; ++b) {
    const LoggerWriter& w = (*built)[b];
    EXPECT_EQ(w.shard_index, b);
    EXPECT_EQ(w.root_settings.source_ids, std::vector<std::string>{rig.sources[b]});
    ASSERT_EQ(w.root_settings.programme_selections.size(), 1u);
    EXPECT_EQ(w.root_settings.programme_selections[0].source_id, rig.sources[b]);
    EXPECT_EQ(w.shard_count->load(), 2u);
    EXPECT_EQ(w.shared_session, (*built)[0].shared_session);
    EXPECT_EQ(w.segment_counter, (*built)[0].segment_counter);
  }
}

TEST(WriterShards, OnlyAPristineWriterIsSharded) {
  ShardRig rig;
  LoggerWriter busy = rig.unsharded(false);
  auto samples = std::vector<std::uint8_t>(1920, 1);
  ASSERT_TRUE(write_source_block(busy, rig.sources[0], shard_block(samples, 0), std::nullopt));
  auto refused = build_writer_topology(std::move(busy), rig.topology);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.message(), kShardingNeedsPristine);
  EXPECT_EQ(refused.error().writer.open_segments.size(), 1u);
  LoggerWriter unowned = rig.unsharded(false);
  unowned.archive_owner.reset();
  EXPECT_FALSE(build_writer_topology(std::move(unowned), rig.topology).has_value());
}

TEST(WriterShards, PreflightWaitsForTheLeaderThenJoins) {
  ShardRig rig;
  auto built = build_writer_topology(rig.unsharded(false), rig.topology);
  ASSERT_TRUE(built.has_value());
  LoggerWriter& leader = (*built)[0];
  LoggerWriter& member = (*built)[1];
  auto samples = std::vector<std::uint8_t>(1920, 1);
  auto early = write_source_block(member, rig.sources[1], shard_block(samples, 0), std::nullopt);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), kSharedPreflightRequired);
  EXPECT_TRUE(member.losses.empty());

  EXPECT_EQ(*preflight_shared_session(leader), true);
  EXPECT_EQ(leader.session_phase, 0);
  // While the leader prepares, a member's preflight changes nothing.
  EXPECT_EQ(*preflight_shared_session(member), false);
  EXPECT_FALSE(member.preflight.has_value());
  EXPECT_FALSE(write_source_block(member, rig.sources[1], shard_block(samples, 0), std::nullopt));

  ASSERT_TRUE(make_shared_session_ready(leader).has_value());
  EXPECT_EQ(*preflight_shared_session(member), true);
  EXPECT_TRUE(member.preflight.has_value());
  EXPECT_TRUE(write_source_block(member, rig.sources[1], shard_block(samples, 0), std::nullopt));
  EXPECT_TRUE(write_source_block(leader, rig.sources[0], shard_block(samples, 0), std::nullopt));
  EXPECT_TRUE(finalise_all(member).has_value());
  EXPECT_TRUE(finalise_all(leader).has_value());
}

TEST(WriterShards, SessionStatesAndForeignRoots) {
  ShardRig rig;
  auto built = build_writer_topology(rig.unsharded(false), rig.topology);
  ASSERT_TRUE(built.has_value());
  auto session = (*built)[0].shared_session;
  common::UniqueFd root(::open(rig.root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  session->state.store(kSessionNeedsRecovery);
  EXPECT_EQ(join_shared_session(session, root.get()).error().message(), kSessionRecoveryRequired);
  session->state.store(9);
  EXPECT_EQ(join_shared_session(session, root.get()).error().message(), kInvalidSessionPhase);
  session->state.store(kSessionReady);
  EXPECT_EQ(join_shared_session(session, root.get()).error().message(), kReadyLeaseAbsent);
  common::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(join_shared_session(session, proc.get()).error().message(), kSessionRootDiffers);
  common::UniqueFd other(::open(rig.root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(new_shared_archive_session(std::move(other), "not-hex",
                                       std::make_shared<std::atomic<std::uint64_t>>(0))
                .error()
                .message(),
            kInvalidSharedSession);
}

TEST(WriterShards, TwoShardsWriteOneArchiveAndSqliteListsBoth) {
  ShardRig rig;
  auto built = build_writer_topology(rig.unsharded(true), rig.topology);
  ASSERT_TRUE(built.has_value()) << built.error().error.message();
  auto& shards = *built;
  ASSERT_TRUE(preflight_shared_session(shards[0]).has_value());
  ASSERT_TRUE(make_shared_session_ready(shards[0]).has_value());
  ASSERT_TRUE(preflight_shared_session(shards[1]).has_value());
  std::vector<std::string> ids;
  std::vector<std::thread> threads;
  std::vector<std::vector<WriterEffect>> effects(2);
  std::vector<std::string> errors(2);
  for (std::size_t b = 0; b < 2; ++b) {
    threads.emplace_back([&, b] {
      recording_quota::InstalledLedger ledger(std::make_shared<recording_quota::QuotaLedger>());
      common::UniqueFd root(::open(rig.root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      auto own = archive::Inventory::open_existing(rig.data.path(), root.get(), kOwner);
      if (!own) {
        errors[b] = own.error().message();
        return;
      }
      auto started =
          start_sealed_finalizer(2, 4, std::make_unique<archive::Inventory>(std::move(*own)));
      if (!started) return;
      shards[b].finalizer = *started;
      std::vector<std::uint8_t> samples(1920, static_cast<std::uint8_t>(b + 1));
      for (std::uint64_t k = 0; k < 250; ++k) {
        auto taken = take_sealed_completions(shards[b]);
        for (auto& c : taken)
          if (c.result) effects[b].push_back(*c.result);
        auto done =
            write_source_block(shards[b], rig.sources[b], shard_block(samples, k), std::nullopt);
        if (!done && done.error().kind() == common::IoErrorKind::WouldBlock) {
          for (auto& c : wait_sealed_idle(shards[b]))
            if (c.result) effects[b].push_back(*c.result);
          done = write_source_block(shards[b], rig.sources[b], shard_block(samples, k),
                                    std::nullopt);
        }
        if (!done) {
          errors[b] = done.error().message();
          return;
        }
      }
      for (auto& c : wait_sealed_idle(shards[b]))
        if (c.result) effects[b].push_back(*c.result);
      auto drained = finalise_all(shards[b]);
      if (!drained) {
        errors[b] = drained.error().message();
        return;
      }
      effects[b].insert(effects[b].end(), drained->begin(), drained->end());
      shards[b].finalizer.reset();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  std::set<std::string> expected;
  for (const auto& list : effects) {
    EXPECT_EQ(list.size(), 3u);
    for (const auto& e : list) {
      EXPECT_EQ(e.acknowledgement, 1) << e.segment_id;
      expected.insert(e.segment_id + " 1");
    }
  }
  if (!test_support::run_program({"sh", "-c", "command -v sqlite3"}).status) {
    auto rows = test_support::run_program(
        {"sqlite3", "-readonly", rig.data / "archive-inventory.sqlite",
         "SELECT id || ' ' || commit_confirmed FROM inventory_pairs ORDER BY id"});
    std::set<std::string> listed;
    std::string line;
    std::istringstream in(rows.out);
    while (std::getline(in, line)) listed.insert(line);
    EXPECT_EQ(listed, expected);
  }
}

TEST(WriterShards, StreamRegistryHoldsAtMost512Tracks) {
  LoggerWriter w;
  auto track = std::make_shared<int>(1);
  ASSERT_TRUE(install_writer_stream(w, "s", track).has_value());
  EXPECT_TRUE(install_writer_stream(w, "s", track).has_value());
  EXPECT_EQ(install_writer_stream(w, "s", std::make_shared<int>(2)).error().message(),
            kRetainsAnotherStream);
  EXPECT_TRUE(check_track_owner(w, "s", track, true).has_value());
  EXPECT_TRUE(check_track_owner(w, "none", track, false).has_value());
  EXPECT_FALSE(check_track_owner(w, "none", track, true).has_value());
  for (int i = 1; i < 512; ++i)
    ASSERT_TRUE(install_writer_stream(w, "s" + std::to_string(i), std::make_shared<int>(i)));
  EXPECT_EQ(install_writer_stream(w, "s512", std::make_shared<int>(0)).error().message(),
            kTrackBound);
}

TEST(WriterShards, RecoveryIntentCheck) {
  SegmentIntent intent;
  intent.version = 1;
  intent.owner = std::string(kOwner);
  intent.segment_id = std::string(kSession) + "-0000000000000001";
  intent.source_id = "src-1";
  intent.engine_run = "run-1";
  intent.channels = 2;
  intent.sample_rate = 48000;
  intent.planned_frames = 2'880'000;
  const auto check = [&](const SegmentIntent& i) {
    return check_recovery_intent(i, intent.segment_id, kOwner, false).has_value();
  };
  EXPECT_TRUE(check(intent));
  struct Case {
    const char* name;
    void (*change)(SegmentIntent&);
  };
  const Case cases[] = {
      {"planned frames one past a minute", [](SegmentIntent& i) { i.planned_frames = 2'880'001; }},
      {"no planned frames", [](SegmentIntent& i) { i.planned_frames = 0; }},
      {"position overflow",
       [](SegmentIntent& i) { i.first_sample_position = std::numeric_limits<std::uint64_t>::max(); }},
      {"control character", [](SegmentIntent& i) { i.source_id = "a\tb"; }},
      {"empty producer", [](SegmentIntent& i) { i.engine_run.clear(); }},
      {"65 channels", [](SegmentIntent& i) { i.channels = 65; }},
      {"rate", [](SegmentIntent& i) { i.sample_rate = 32000; }},
      {"other session", [](SegmentIntent& i) { i.segment_id[0] = 'f'; }},
  };
  for (const auto& c : cases) {
    SegmentIntent changed = intent;
    c.change(changed);
    EXPECT_FALSE(check_recovery_intent(changed, intent.segment_id, kOwner, false)) << c.name;
  }
  EXPECT_FALSE(check_recovery_intent(intent, intent.segment_id, "ABC", false));
}

TEST(WriterShards, ActivityTestSeesHeldWork) {
  ShardRig rig;
  LoggerWriter w = rig.unsharded(false);
  EXPECT_FALSE(writer_shard_active(w, nullptr));
  AsyncShard idle;
  EXPECT_FALSE(writer_shard_active(w, &idle));
  auto samples = std::vector<std::uint8_t>(1920, 1);
  ASSERT_TRUE(write_source_block(w, rig.sources[0], shard_block(samples, 0), std::nullopt));
  EXPECT_TRUE(writer_shard_active(w, nullptr));
  ASSERT_TRUE(finalise_all(w).has_value());
  // The continuity kept for the next segment is per-source state too.
  EXPECT_TRUE(writer_shard_active(w, nullptr));
  w.continuity.clear();
  EXPECT_FALSE(writer_shard_active(w, nullptr));
  AsyncShard busy;
  busy.open_segments.emplace("k", AsyncSegment{});
  EXPECT_TRUE(writer_shard_active(w, &busy));
}

TEST(WriterShards, RootInventoryAttachesOnlyAnExistingDatabase) {
  ShardRig rig;
  auto missing = open_root_inventory(rig.unsharded(false), rig.data / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_storage_effect_error(missing.error()));
  LoggerWriter w = rig.unsharded(true);
  auto attached = open_root_inventory(std::move(w), rig.data.path());
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  EXPECT_TRUE(attached->inventory != nullptr);
}

}  // namespace writer_shards_test
