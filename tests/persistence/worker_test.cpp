#include "persistence/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/thread.hpp"
#include "node_roles/role_set.hpp"
#include "persistence/snapshot.hpp"

namespace persistence {
namespace {

namespace fs = std::filesystem;

class WorkerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("persist-worker-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "events.sqlite3").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  persistence::Store open() {
    auto opened = persistence::open_event_store(path_);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    return std::move(*opened);
  }

  std::int64_t clean_shutdown_flag() {
    auto c = common::SqliteConnection::open(path_);
    EXPECT_TRUE(c.has_value());
    auto statement = c->prepare("SELECT value FROM meta WHERE key='clean_shutdown'");
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(*statement->step());
    return statement->column_int64(0);
  }

  // A client wired to channels whose receivers the test hands to run_worker itself.
  struct Wired {
    PersistenceClient client;
    WorkerInputs inputs;
  };
  Wired wire(persistence::Store s) {
    auto health = std::make_shared<WorkerHealth>();
    auto [btx, brx] = make_channel<EventBatch>(persistence::kMaxEventBatchesInFlight);
    auto [rtx, rrx] = make_channel<PersistenceRequest>(kRequestCapacity);
    auto [ctx, crx] = make_channel<ConfigCommit>(kConfigCommitCapacity);
    PersistenceClient client;
    client.batches = std::move(btx);
    client.requests = std::move(rtx);
    client.configs = std::move(ctx);
    client.health = health;
    return Wired{std::move(client),
                 WorkerInputs{std::move(s), std::move(brx), std::move(rrx), std::move(crx), health,
                              kMaintenanceInterval, "{}", WorkerPorts{}}};
  }

  fs::path dir_;
  std::string path_;
};

// Runs what is ready; restarts first, since an io_context that ran out of work stays stopped.
void poll(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

template <class T>
void spawn_into(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                std::optional<T>& out) {
  boost::asio::co_spawn(
      io,
      [&out, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        out = co_await std::move(task);
      },
      boost::asio::detached);
}

TEST_F(WorkerFixture, SeventeenthRequestOfAnyKindIsRefusedAndAbandonAnswersTheQueued) {
  Wired w = wire(open());
  boost::asio::io_context io;
  std::vector<std::optional<OwnerReply>> waiting(16);
  for (auto& slot : waiting) spawn_into(io, submit_fleet_media_request(w.client, 1), slot);
  poll(io);
  EXPECT_EQ(w.client.health->request_slots.load(), 16u);

  // The 16 slots are shared by every kind.
  std::optional<OwnerReply> fleet;
  std::optional<HistoryReply> history;
  std::optional<NodeRoleSaveResult> roles;
  NodeRoleSaveRequest request{.expected_revision = "1",
                              .enabled_roles = {"monitor_analyzer"},
                              .confirm_restart_consequences = true};
  spawn_into(io, query_history(w.client, 0, 10), history);
  spawn_into(io, submit_fleet_pcm_request(w.client, 1), fleet);
  spawn_into(io, submit_node_roles_request(w.client, request), roles);
  poll(io);
  ASSERT_TRUE(fleet && history && roles);
  EXPECT_EQ(fleet->error(), (Refusal{"Fleet request queue is full", 0, false}));
  EXPECT_EQ(history->error(), "history query queue is full");
  EXPECT_EQ(roles->error(), node_roles::NodeRoleError::unavailable());
  EXPECT_EQ(w.client.health->request_slots.load(), 16u);

  // Abandoned: every queued request gets its kind's shutdown answer and frees its slot.
  w.client.health->abandon_requested.store(true);
  EXPECT_FALSE(run_worker(std::move(w.inputs)));
  poll(io);
  for (auto& slot : waiting) {
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->error().text, "Fleet media worker shut down");
  }
  EXPECT_EQ(w.client.health->request_slots.load(), 0u);
  EXPECT_EQ(last_failure(*w.client.health), "persistence shutdown did not drain");
  EXPECT_FALSE(w.client.health->healthy.load());
  EXPECT_EQ(clean_shutdown_flag(), 0);

  // The worker is gone: the receiving end is closed, so the send fails.
  std::optional<HistoryReply> after;
  spawn_into(io, query_history(w.client, 0, 1), after);
  poll(io);
  EXPECT_EQ(after->error(), "history query queue unavailable");
  EXPECT_EQ(w.client.health->request_slots.load(), 0u);
}

TEST_F(WorkerFixture, DrainAnswersEveryKindWithItsOwnShutdownReply) {
  struct Case {
    PersistenceRequest (*make)(OneShotSender<OwnerReply>);
    Refusal expected;
  };
  const std::vector<Case> cases{
      {[](auto r) {
         return PersistenceRequest(AudioIoIntent{{1, std::move(r)}});
       },
       {"audio_io_metadata_owner_unavailable", 503, false}},
      {[](auto r) {
         return PersistenceRequest(BridgeIntent{{1, std::move(r)}});
       },
       {"bridge_metadata_owner_unavailable", 503, false}},
      {[](auto r) {
         return PersistenceRequest(Router{{1, std::move(r)}});
       },
       {"", 0, true}},
      {[](auto r) {
         return PersistenceRequest(GatewayOperation{{1, std::move(r)}});
       },
       {"", 0, true}},
      {[](auto r) {
         return PersistenceRequest(CloudSetup{{1, std::move(r)}});
       },
       {"", 0, true}},
      {[](auto r) {
         return PersistenceRequest(RemoteAck{{1, std::move(r)}});
       },
       {"ACK worker shut down; outcome unknown", 0, false}},
      {[](auto r) {
         return PersistenceRequest(AlarmExecution{{1, std::move(r)}});
       },
       {"alarm execution worker shut down; outcome unconfirmed", 0, false}},
      {[](auto r) {
         return PersistenceRequest(CommandEventsV2{{1, std::move(r)}});
       },
       {"Fleet events worker shut down", 0, false}},
      {[](auto r) {
         return PersistenceRequest(FleetNode{{1, std::move(r)}});
       },
       {"Fleet worker shut down; reload before retrying", 0, false}},
  };
  Wired w = wire(open());
  std::vector<OneShotReceiver<OwnerReply>> receivers;
  for (const Case& c : cases) {
    auto [tx, rx] = make_one_shot<OwnerReply>();
    ASSERT_TRUE(try_reserve_bounded(w.client.health->request_slots, 1, kRequestCapacity));
    ASSERT_FALSE(w.client.requests.try_send(c.make(std::move(tx))));
    receivers.push_back(std::move(rx));
  }
  auto [htx, hrx] = make_one_shot<HistoryReply>();
  w.client.health->request_slots.fetch_add(1);
  ASSERT_FALSE(
      w.client.requests.try_send(PersistenceRequest(AudioAnchorsPending{{0, std::move(htx)}})));

  std::optional<CommitOutcome> settled;
  EventBatch batch;
  batch.settle = [&settled](CommitOutcome o) { settled = std::move(o); };
  w.client.health->event_batches.fetch_add(1);
  batch.charge = BatchCharge(w.client.health, 0);
  ASSERT_FALSE(w.client.batches.try_send(std::move(batch)));

  auto [ctx, crx] = make_one_shot<OwnerReply>();
  w.client.health->config_slots.fetch_add(1);
  ASSERT_FALSE(w.client.configs.try_send(ConfigCommit{1, nullptr, 0, std::move(ctx)}));

  w.client.health->abandon_requested.store(true);
  EXPECT_FALSE(run_worker(std::move(w.inputs)));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto reply = receivers[i].take();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->error(), cases[i].expected) << i;
  }
  EXPECT_EQ(hrx.take()->error(), "history worker shut down");
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->error(), "shutdown before metadata commit");
  EXPECT_EQ(crx.take()->error().text, "shutdown before configuration commit");
  const WorkerHealth& h = *w.client.health;
  EXPECT_EQ(h.request_slots.load() + h.config_slots.load() + h.event_batches.load(), 0u);
}

TEST_F(WorkerFixture, StopServesQueuedWorkAndMarksCleanOnlyWhenEveryCounterIsZero) {
  Wired w = wire(open());
  std::atomic<int> served{0};
  w.inputs.ports.audio_anchors_pending = [&](persistence::Store&,
                                             std::int64_t cursor) -> HistoryReply {
    ++served;
    return std::to_string(cursor);
  };
  auto [tx, rx] = make_one_shot<HistoryReply>();
  w.client.health->request_slots.fetch_add(1);
  ASSERT_FALSE(
      w.client.requests.try_send(PersistenceRequest(AudioAnchorsPending{{42, std::move(tx)}})));
  // A submitter still holds the gate: the marker must wait for it.
  w.client.health->submitters_in_progress.fetch_add(1);
  w.client.health->stop_requested.store(true);

  std::atomic<bool> done{false};
  bool result = false;
  auto health = w.client.health;
  std::thread worker([&] {
    result = run_worker(std::move(w.inputs));
    done = true;
  });
  auto reply = rx.wait();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(**reply, "42");  // served normally although the stop was requested
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(clean_shutdown_flag(), 0);

  health->submitters_in_progress.fetch_sub(1);
  worker.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clean_shutdown_flag(), 1);
  EXPECT_EQ(served.load(), 1);
}

TEST_F(WorkerFixture, ClosedBatchChannelEndsCleanly) {
  Wired w = wire(open());
  w.client.batches.reset();
  EXPECT_TRUE(run_worker(std::move(w.inputs)));
  EXPECT_TRUE(w.client.health->stop_requested.load());
  EXPECT_EQ(clean_shutdown_flag(), 1);
}

TEST_F(WorkerFixture, FirstMaintenanceRunsSixtySecondsAfterStart) {
  Wired w = wire(open());
  using namespace std::chrono_literals;
  const Instant origin{};
  std::atomic<std::int64_t> offset_ns{0};
  std::atomic<std::uint64_t> turns{0};
  w.inputs.ports.now = [&] { return origin + std::chrono::nanoseconds(offset_ns.load()); };
  w.inputs.ports.park = [&](WorkerHealth&, std::chrono::nanoseconds) {
    ++turns;
    std::this_thread::yield();
  };
  auto health = w.client.health;
  std::thread worker([&] { run_worker(std::move(w.inputs)); });
  auto wait_turns = [&](std::uint64_t n) {
    const std::uint64_t target = turns.load() + n;
    while (turns.load() < target) std::this_thread::yield();
  };
  wait_turns(3);
  EXPECT_EQ(health->maintenance_runs.load(), 0u);
  offset_ns = std::chrono::nanoseconds(59s + 999ms).count();
  wait_turns(3);
  EXPECT_EQ(health->maintenance_runs.load(), 0u);
  offset_ns = std::chrono::nanoseconds(60s).count();
  wait_turns(3);
  EXPECT_EQ(health->maintenance_runs.load(), 1u);
  offset_ns = std::chrono::nanoseconds(119s).count();
  wait_turns(3);
  EXPECT_EQ(health->maintenance_runs.load(), 1u);
  offset_ns = std::chrono::nanoseconds(120s).count();
  wait_turns(3);
  EXPECT_EQ(health->maintenance_runs.load(), 2u);
  health->stop_requested.store(true);
  worker.join();
}

TEST_F(WorkerFixture, FailedBatchIsRetainedAndRetriedNoSoonerThan100Ms) {
  Wired w = wire(open());
  using namespace std::chrono_literals;
  std::atomic<std::int64_t> offset_ns{0};
  std::atomic<std::uint64_t> turns{0};
  std::atomic<int> attempts{0};
  std::atomic<bool> succeed{false};
  w.inputs.ports.now = [&] { return Instant{} + std::chrono::nanoseconds(offset_ns.load()); };
  w.inputs.ports.park = [&](WorkerHealth&, std::chrono::nanoseconds) { ++turns; };
  w.inputs.ports.commit_batches = [&](persistence::Store&, std::span<EventBatch> batches,
                                      std::string&,
                                      WorkerHealth&) -> persistence::CommitResult<void> {
    ++attempts;
    if (!succeed) {
      return std::unexpected(persistence::CommitFailure{
          common::IoError(common::IoErrorKind::StorageFull, "disk"), false});
    }
    for (EventBatch& b : batches) b.settle(std::vector<std::uint64_t>{7});
    return {};
  };
  std::optional<CommitOutcome> settled;
  std::atomic<bool> settled_flag{false};
  EventBatch batch;
  batch.settle = [&](CommitOutcome o) {
    settled = std::move(o);
    settled_flag = true;
  };
  w.client.health->event_batches.fetch_add(1);
  w.client.health->event_batch_bytes.fetch_add(10);
  batch.charge = BatchCharge(w.client.health, 10);
  ASSERT_FALSE(w.client.batches.try_send(std::move(batch)));
  auto health = w.client.health;
  std::thread worker([&] { run_worker(std::move(w.inputs)); });
  auto wait_turns = [&](std::uint64_t n) {
    const std::uint64_t target = turns.load() + n;
    while (turns.load() < target) std::this_thread::yield();
  };
  wait_turns(5);
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(health->failed_batch_commits.load(), 1u);
  EXPECT_EQ(last_failure(*health), "metadata write failed; bounded batch retained for retry");
  offset_ns = std::chrono::nanoseconds(99ms).count();
  wait_turns(5);
  EXPECT_EQ(attempts.load(), 1);
  succeed = true;
  offset_ns = std::chrono::nanoseconds(100ms).count();
  while (!settled_flag.load()) std::this_thread::yield();
  EXPECT_EQ(attempts.load(), 2);
  health->stop_requested.store(true);
  worker.join();
  EXPECT_EQ(*settled, (std::vector<std::uint64_t>{7}));
  EXPECT_TRUE(health->healthy.load());
  EXPECT_FALSE(last_failure(*health).has_value());
  EXPECT_EQ(health->event_batches.load(), 0u);
  EXPECT_EQ(health->event_batch_bytes.load(), 0u);
}

TEST_F(WorkerFixture, StartedWorkerAnswersHistoryAndStopsCleanly) {
  auto client = launch_worker(open(), WorkerStart{});
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(client->worker.name(), "monitor-persistence");
  boost::asio::io_context io;
  std::optional<HistoryReply> page;
  spawn_into(io, query_history(*client, 0, 5000), page);
  while (!page) {
    io.restart();
    io.run_one();
  }
  ASSERT_TRUE(page->has_value()) << page->error();
  EXPECT_NE((*page)->find("\"events\":[]"), std::string::npos);
  EXPECT_TRUE(stop_worker(*client, std::chrono::seconds(5)));
  EXPECT_TRUE(client->health->worker_ended.load());
  EXPECT_EQ(clean_shutdown_flag(), 1);

  // After the worker ended, submissions answer the stopping text before reserving anything.
  std::optional<OwnerReply> late;
  spawn_into(io, submit_fleet_node_request(*client, 1), late);
  poll(io);
  EXPECT_EQ(late->error().text, "Persistence is shutting down");
  EXPECT_EQ(client->health->request_slots.load(), 0u);
}

TEST(PersistenceClient, AppliedAckIsRefusedWithoutTouchingAnyCounter) {
  PersistenceClient client;
  client.health = std::make_shared<WorkerHealth>();
  boost::asio::io_context io;
  std::optional<OwnerReply> reply;
  spawn_into(io, submit_alarm_execution_request(client, 1, true), reply);
  poll(io);
  EXPECT_EQ(reply->error().text, "applied ACK must use the bounded audit Batch");
  EXPECT_EQ(client.health->request_slots.load(), 0u);
  EXPECT_EQ(client.health->submitters_in_progress.load(), 0u);
}

TEST(PersistenceClient, HistoryQueryIsClampedTo1000AndSlotFreedOnReceipt) {
  auto health = std::make_shared<WorkerHealth>();
  auto [tx, rx] = make_channel<PersistenceRequest>(kRequestCapacity);
  PersistenceClient client;
  client.requests = std::move(tx);
  client.health = health;
  boost::asio::io_context io;
  std::optional<HistoryReply> reply;
  spawn_into(io, query_history(client, 3, 5000), reply);
  poll(io);
  auto request = rx.try_receive();
  ASSERT_TRUE(request.has_value());
  auto& query = std::get<HistoryQuery>(*request);
  EXPECT_EQ(query.payload.after, 3u);
  EXPECT_EQ(query.payload.limit, 1000u);
  // A reply sender dropped without a value is the ended text.
  { auto dropped = std::move(query.reply); }
  poll(io);
  EXPECT_EQ(reply->error(), "history worker ended before reply");
}

TEST(PersistenceClient, StopFlagAnswersStoppingTextWithoutReserving) {
  PersistenceClient client;
  client.health = std::make_shared<WorkerHealth>();
  client.health->stop_requested.store(true);
  boost::asio::io_context io;
  std::optional<HistoryReply> anchor;
  std::optional<OwnerReply> router;
  spawn_into(io, finish_audio_anchor(client, "i", "a"), anchor);
  spawn_into(io, submit_router_request(client, 1), router);
  poll(io);
  EXPECT_EQ(anchor->error(), "persistence shutting down");
  EXPECT_EQ(router->error(), (Refusal{"", 0, true}));
  EXPECT_EQ(client.health->request_slots.load(), 0u);
}

TEST(PersistenceClient, ReserveBoundedRefusesOverflowAndExcess) {
  std::atomic<std::uint64_t> counter{15};
  EXPECT_TRUE(try_reserve_bounded(counter, 1, 16));
  EXPECT_FALSE(try_reserve_bounded(counter, 1, 16));
  EXPECT_EQ(counter.load(), 16u);
  std::atomic<std::uint64_t> high{std::numeric_limits<std::uint64_t>::max() - 1};
  EXPECT_FALSE(try_reserve_bounded(high, 2, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(try_reserve_bounded(high, 1, std::numeric_limits<std::uint64_t>::max()));
}

TEST(PersistenceClient, FaultTextIsOnlyTriedAndRecentRingIsBounded) {
  WorkerHealth health;
  record_worker_fault(health, "first");
  {
    auto held = health.last_failure.lock();
    record_worker_fault(health, "second");  // mutex held: healthy clears, text stays
  }
  EXPECT_FALSE(health.healthy.load());
  EXPECT_EQ(last_failure(health), "first");
  for (std::uint64_t i = 0; i < kRecentEventsLimit + 3; ++i) push_recent_event(health, {i, "{}"});
  auto ring = health.recent_events.lock();
  EXPECT_EQ((*ring)->events.size(), kRecentEventsLimit);
  EXPECT_EQ((*ring)->evicted, 3u);
  EXPECT_EQ((*ring)->events.front().sequence, 3u);
  std::atomic<std::uint64_t> change{std::numeric_limits<std::uint64_t>::max()};
  bump_change_counter(change);
  EXPECT_EQ(change.load(), std::numeric_limits<std::uint64_t>::max());
}

// A batch queued through the client whose outcome the test awaits.
struct Receipt {
  std::promise<CommitOutcome> promise;
  std::atomic<int> calls{0};
};

EventBatch receipt_batch(std::vector<std::string> events, std::optional<std::string> snapshot,
                         Receipt& receipt) {
  EventBatch batch;
  batch.events = std::move(events);
  batch.snapshot = std::move(snapshot);
  batch.settle = [&receipt](CommitOutcome outcome) {
    if (receipt.calls.fetch_add(1) == 0) receipt.promise.set_value(std::move(outcome));
  };
  return batch;
}

std::int64_t meta_value(const std::string& path, std::string_view key) {
  auto c = common::SqliteConnection::open(path);
  EXPECT_TRUE(c.has_value());
  auto statement = c->prepare("SELECT value FROM meta WHERE key=?");
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->bind_text(1, key).has_value());
  EXPECT_TRUE(*statement->step());
  return statement->column_int64(0);
}

TEST_F(WorkerFixture, ContentRefusedBatchSettlesOnceAndTheNextCommitsAfterAHistoryGap) {
  auto client = start_worker(open(), WorkerSetup{});
  ASSERT_TRUE(client.has_value()) << client.error();

  // Without a loss ledger a recording-loss append is refused for its content: retrying it
  // could never succeed.
  Receipt refused, committed;
  auto queued = submit_event_batch(
      *client,
      receipt_batch(
          {R"({"source_id":"s1","kind":"recording_loss","state":"active","message":"{}"})"},
          std::nullopt, refused),
      false);
  ASSERT_TRUE(queued.has_value()) << queued.error();
  auto refused_outcome = refused.promise.get_future().get();
  ASSERT_FALSE(refused_outcome.has_value());
  EXPECT_EQ(refused_outcome.error(), "recording loss ledger unavailable");

  queued = submit_event_batch(
      *client,
      receipt_batch({R"({"source_id":"s1","kind":"silence","state":"active","message":"quiet"})"},
                    std::string(R"({"sources":[]})"), committed),
      false);
  ASSERT_TRUE(queued.has_value()) << queued.error();
  auto committed_outcome = committed.promise.get_future().get();
  ASSERT_TRUE(committed_outcome.has_value()) << committed_outcome.error();
  ASSERT_EQ(committed_outcome->size(), 1u);

  boost::asio::io_context io;
  std::optional<HistoryReply> page;
  spawn_into(io, query_history(*client, 0, 100), page);
  while (!page) {
    io.restart();
    io.run_one();
  }
  ASSERT_TRUE(page->has_value()) << page->error();
  const std::string& history = **page;
  const auto gap = history.find(
      "Bounded persistence queue lost 1 metadata events; history is "
      "incomplete");
  const auto silence = history.find("quiet");
  EXPECT_NE(gap, std::string::npos) << history;
  EXPECT_NE(silence, std::string::npos) << history;
  EXPECT_LT(gap, silence);
  EXPECT_EQ(history.find("recording_loss"), std::string::npos) << history;

  auto health = client->health;
  EXPECT_TRUE(stop_worker(*client, std::chrono::seconds(5)));
  EXPECT_EQ(refused.calls.load(), 1);
  EXPECT_EQ(committed.calls.load(), 1);
  EXPECT_EQ(health->lost_events_total.load(), 1u);
  EXPECT_EQ(health->lost_events_pending.load(), 0u);
  EXPECT_EQ(health->failed_batch_commits.load(), 1u);
  EXPECT_EQ(health->event_batches.load(), 0u);
  EXPECT_EQ(health->event_batch_bytes.load(), 0u);
  EXPECT_EQ(meta_value(path_, "lost_event_count"), 1);
  EXPECT_EQ(meta_value(path_, "history_gap_count"), 1);
}

TEST_F(WorkerFixture, SubmissionRefusalsAccountTheirLoss) {
  auto client = start_worker(open(), WorkerSetup{});
  ASSERT_TRUE(client.has_value()) << client.error();
  auto health = client->health;

  // No events: nothing queued, an empty commit.
  Receipt empty;
  auto queued = submit_event_batch(*client, receipt_batch({}, std::string("{}"), empty), false);
  ASSERT_TRUE(queued.has_value());
  EXPECT_FALSE(*queued);
  EXPECT_EQ(empty.promise.get_future().get(), CommitOutcome(std::vector<std::uint64_t>{}));

  // A plain receipt batch of another kind is refused before it is queued; no loss.
  Receipt shape;
  queued = submit_event_batch(
      *client, receipt_batch({R"({"kind":"silence"})", R"({"kind":"x"})"}, std::nullopt, shape),
      false);
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error(), "loss-only append requires original recording_loss events");
  EXPECT_EQ(health->lost_events_total.load(), 0u);

  // An event above 4096 bytes refuses the whole batch and counts all its events.
  Receipt big;
  const std::string oversized =
      R"({"kind":"silence","message":")" + std::string(4096, 'a') + R"("})";
  queued = submit_event_batch(
      *client, receipt_batch({R"({"kind":"silence"})", oversized}, std::string("{}"), big), true);
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error(), "event exceeds metadata bound");
  EXPECT_EQ(health->lost_events_total.load(), 2u);
  EXPECT_EQ(last_failure(*health), "event exceeds metadata bound");

  EXPECT_TRUE(stop_worker(*client, std::chrono::seconds(5)));
  // After the stop nothing is queued and no loss is counted.
  Receipt late;
  queued = submit_event_batch(
      *client, receipt_batch({R"({"kind":"silence"})"}, std::string("{}"), late), false);
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error(), "persistence is shutting down");
  EXPECT_EQ(health->lost_events_total.load(), 2u);
}

TEST_F(WorkerFixture, StartRefusesAnUntrustedNodeRoleRow) {
  persistence::Store s = open();
  ASSERT_TRUE(s.connection
                  .execute("INSERT INTO node_roles VALUES(1,'{\"schema_version\":1,"
                           "\"revision\":\"1\",\"enabled_roles\":[],\"analysis_workers\":5}')")
                  .has_value());
  auto client = start_worker(std::move(s), WorkerSetup{});
  ASSERT_FALSE(client.has_value());
}

TEST_F(WorkerFixture, StartHandsTheDurableAlarmStateToTheClient) {
  {
    auto client = start_worker(open(), WorkerSetup{});
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE(client->persisted_state);
    const PersistedState& fresh = *client->persisted_state;
    ASSERT_TRUE(fresh.document);
    EXPECT_EQ(common::dump_json_value(*fresh.document), R"({"sources":[]})");
    EXPECT_EQ(fresh.ptp_active_alarms, std::vector<std::string>{});
    EXPECT_EQ(fresh.storage_health_alarm, false);
    EXPECT_TRUE(stop_worker(*client, std::chrono::seconds(5)));
  }

  persistence::Store s = open();
  const std::string stored =
      R"({"sources":[{"alarms":[{"id":"a:silence:1","state":"active"}],"source_id":"a"}]})";
  ASSERT_TRUE(s.connection
                  .execute("INSERT INTO state VALUES(1,'" + stored +
                           "'); INSERT INTO meta VALUES('ptp_packet_alarm:ptp_no_observation',2),"
                           "('ptp_packet_alarm:ptp_capture_failure',1),('storage_health_alarm',1)")
                  .has_value());
  auto client = start_worker(std::move(s), WorkerSetup{});
  ASSERT_TRUE(client.has_value()) << client.error();
  const PersistedState& restored = *client->persisted_state;
  EXPECT_EQ(common::dump_json_value(*restored.document), stored);
  EXPECT_EQ(restored.ptp_active_alarms,
            (std::vector<std::string>{"ptp_capture_failure", "ptp_no_observation"}));
  EXPECT_EQ(restored.ptp_acknowledged_alarms, std::vector<std::string>{"ptp_no_observation"});
  EXPECT_EQ(restored.storage_health_alarm, true);
  EXPECT_TRUE(stop_worker(*client, std::chrono::seconds(5)));
}

TEST_F(WorkerFixture, AnUnreadableAlarmFlagIsKeptForTheFullServerNotRefusedHere) {
  persistence::Store s = open();
  ASSERT_TRUE(s.connection
                  .execute("INSERT INTO meta VALUES('ptp_packet_alarm:ptp_capture_failure',3),"
                           "('storage_health_alarm',2)")
                  .has_value());
  auto client = start_worker(std::move(s), WorkerSetup{});
  ASSERT_TRUE(client.has_value()) << client.error();
  const PersistedState& restored = *client->persisted_state;
  ASSERT_FALSE(restored.ptp_active_alarms.has_value());
  EXPECT_EQ(restored.ptp_active_alarms.error(),
            "invalid durable PTP packet alarm: ptp_capture_failure");
  ASSERT_FALSE(restored.storage_health_alarm.has_value());
  EXPECT_EQ(restored.storage_health_alarm.error(), "invalid stored storage-health alarm state");
  EXPECT_TRUE(stop_worker(*client, std::chrono::seconds(5)));
}

TEST_F(WorkerFixture, SubmittedStatusIsStoredAsItsSnapshotProjection) {
  auto client = start_worker(open(), WorkerSetup{});
  ASSERT_TRUE(client.has_value()) << client.error();
  auto health = client->health;

  Receipt unreadable;
  auto queued = submit_event_batch(
      *client, receipt_batch({R"({"kind":"silence"})"}, std::string("{"), unreadable), false);
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error(), "invalid persistence metadata");
  EXPECT_EQ(health->lost_events_total.load(), 0u);

  Receipt stored;
  queued = submit_event_batch(
      *client,
      receipt_batch({R"({"source_id":"s1","kind":"silence","state":"active","message":"quiet"})"},
                    std::string(R"({"sources":[],"noise":1})"), stored),
      false);
  ASSERT_TRUE(queued.has_value()) << queued.error();
  ASSERT_TRUE(stored.promise.get_future().get().has_value());
  EXPECT_TRUE(stop_worker(*client, std::chrono::seconds(5)));

  auto connection = common::SqliteConnection::open(path_);
  ASSERT_TRUE(connection.has_value());
  auto row = read_state_row(*connection);
  ASSERT_TRUE(row.has_value()) << row.error();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(common::dump_json_value(**row),
            R"({"media_links":null,"monotonic_ns":null,"sources":[]})");
}

}  // namespace
}  // namespace persistence
