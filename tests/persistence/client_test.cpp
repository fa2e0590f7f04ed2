#include "persistence/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config/document.hpp"
#include "config/owner.hpp"
#include "node_roles/role_set.hpp"
#include "persistence/worker.hpp"
#include "support/config_documents.hpp"

namespace persistence {
namespace {

namespace fs = std::filesystem;
using config::EditableConfig;
using Error = common::EditableConfigStoreError;

using test_support::source_json;

std::shared_ptr<const EditableConfig> config_with(const std::vector<std::string>& sources) {
  return std::make_shared<const EditableConfig>(test_support::config_with_sources(sources));
}

// Runs one task on its own io_context until it finishes; the worker completes it from its
// thread.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  // The worker thread may still be inside its post to this event loop when the reply has been
  // taken, so the loop outlives every test, as the server's own loop outlives its worker.
  static boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&out, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        out = co_await std::move(task);
      },
      boost::asio::detached);
  while (!out) {
    io.restart();
    io.run_one();
  }
  return std::move(*out);
}

// A client whose channels the test reads itself; no worker runs.
struct Unattended {
  PersistenceClient client;
  ChannelReceiver<EventBatch> batches;
  ChannelReceiver<ConfigCommit> configs;
};
Unattended unattended() {
  Unattended u;
  auto [btx, brx] = make_channel<EventBatch>(persistence::kMaxEventBatchesInFlight);
  auto [ctx, crx] = make_channel<ConfigCommit>(kConfigCommitCapacity);
  u.client.batches = std::move(btx);
  u.client.configs = std::move(ctx);
  u.client.health = std::make_shared<WorkerHealth>();
  u.batches = std::move(brx);
  u.configs = std::move(crx);
  return u;
}

class RunningWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("persist-client-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = persistence::open_event_store((dir_ / "events.sqlite3").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    WorkerSetup setup;
    setup.seed_config = config_with({source_json("a")});
    setup.config_owner = owner_;
    auto started = start_worker(std::move(*opened), std::move(setup));
    ASSERT_TRUE(started.has_value()) << started.error();
    client_.emplace(std::move(*started));
  }
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(stop_worker(*client_, std::chrono::seconds(5)));
    }
    fs::remove_all(dir_);
  }
  std::string history() {
    HistoryReply page = run_task(query_history(*client_, 0, 100));
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error());
    return page.value_or("");
  }

  fs::path dir_;
  std::shared_ptr<config::ConfigOwner> owner_ = std::make_shared<config::ConfigOwner>();
  std::optional<PersistenceClient> client_;
};

TEST_F(RunningWorker, ConfigurationOwnerHoldsTheStoredRevisionThenEachCommit) {
  config::AppliedConfigRef first = config::current_applied_config(*owner_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->audit_sequence, 0u);
  ASSERT_EQ(first->config.sources.size(), 1u);

  ConfigSubmitResult committed = run_task(submit_configuration_request(
      *client_, 1, config_with({source_json("a"), source_json("b", 5006)}), 42));
  ASSERT_TRUE(committed.has_value()) << common::message_form(committed.error());
  // Published before the reply: the committer reads its own revision.
  config::AppliedConfigRef second = config::current_applied_config(*owner_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, 2u);
  EXPECT_EQ(second->audit_sequence, (*committed)->audit_sequence);
  EXPECT_NE(second->audit_sequence, 0u);
  EXPECT_EQ(second->config.sources.size(), 2u);
  EXPECT_TRUE(config::applied_config_changed(*owner_, first));

  // A refused commit publishes nothing.
  ASSERT_FALSE(run_task(submit_configuration_request(*client_, 1, config_with({}), 43)));
  EXPECT_EQ(config::current_applied_config(*owner_), second);
}

TEST_F(RunningWorker, ConfigurationCommitsThroughTheWorkerAndStaleRevisionIsRefused) {
  ConfigSubmitResult committed = run_task(submit_configuration_request(
      *client_, 1, config_with({source_json("a"), source_json("b", 5006)}), 42));
  ASSERT_TRUE(committed.has_value()) << common::message_form(committed.error());
  EXPECT_EQ((*committed)->revision, 2u);
  EXPECT_EQ((*committed)->config.sources.size(), 2u);
  const std::string page = history();
  EXPECT_NE(page.find(R"("kind":"configuration_changed")"), std::string::npos) << page;
  EXPECT_NE(page.find("Configuration revision 1 replaced by 2"), std::string::npos) << page;
  EXPECT_EQ(client_->health->config_slots.load(), 0u);
  {
    std::shared_lock lock(client_->health->current_config_lock);
    ASSERT_TRUE(client_->health->current_config);
    EXPECT_EQ(client_->health->current_config->sources.size(), 2u);
  }

  // Still based on revision 1: the worker answers the conflict with the current revision.
  ConfigSubmitResult stale =
      run_task(submit_configuration_request(*client_, 1, config_with({}), 43));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), Error::conflict(2));
  EXPECT_EQ(client_->health->config_slots.load(), 0u);
}

TEST_F(RunningWorker, NodeRoleSaveThroughTheWorkerUpdatesTheReadModel) {
  NodeRoleSaveRequest request;
  request.expected_revision = "1";
  request.enabled_roles = {"monitor_analyzer", "recorder_logger"};
  request.confirm_restart_consequences = true;
  NodeRoleSaveResult saved = run_task(submit_node_roles_request(*client_, request));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->revision, "2");
  EXPECT_EQ(saved->enabled_roles,
            (std::vector<std::string>{"monitor_analyzer", "recorder_logger"}));
  {
    std::shared_lock lock(client_->health->node_roles_lock);
    const auto* state = std::any_cast<node_roles::Saved>(&client_->health->node_role_state);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(*state, *saved);
  }
  // The same request again is based on a revision that is gone.
  NodeRoleSaveResult again = run_task(submit_node_roles_request(*client_, request));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().kind, node_roles::NodeRoleError::Kind::Unavailable);
}

TEST_F(RunningWorker, ReceiptsAndAuditCompletionsCarryTheStoredSequences) {
  auto receipt = submit_persistence_event(
      *client_, {R"({"source_id":"a","kind":"silence","state":"active","message":"one"})"},
      std::string(R"({"sources":[]})"), false, {});
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_TRUE(receipt->queued);
  CommitOutcome outcome = run_task(await_commit_receipt(std::move(*receipt)));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_EQ(outcome->size(), 1u);

  auto audit = submit_audit_events(
      *client_,
      {R"({"source_id":"a","kind":"silence","state":"ok","message":"two"})",
       R"({"source_id":"a","kind":"silence","state":"active","message":"three"})"},
      std::string(R"({"sources":[]})"));
  ASSERT_TRUE(audit.has_value()) << audit.error();
  CommitOutcome audited = run_task(await_audit_completion(std::move(*audit)));
  ASSERT_TRUE(audited.has_value()) << audited.error();
  ASSERT_EQ(audited->size(), 2u);
  EXPECT_EQ((*audited)[0], (*outcome)[0] + 1);
  EXPECT_EQ((*audited)[1], (*outcome)[0] + 2);
  // Every charge, the completion's 136 bytes included, is back once the worker is done.
  EXPECT_EQ(client_->health->event_batch_bytes.load(), 0u);
  EXPECT_EQ(client_->health->event_batches.load(), 0u);
  const std::string page = history();
  EXPECT_LT(page.find("one"), page.find("three")) << page;

  // No events: settled at once with an empty commit, nothing queued.
  auto empty = submit_persistence_event(*client_, {}, std::string("{}"), false, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->queued);
  EXPECT_EQ(run_task(await_commit_receipt(std::move(*empty))),
            CommitOutcome(std::vector<std::uint64_t>{}));
}

TEST(PersistenceReceipt, DroppedSettlementsAnswerTheirEndedTexts) {
  Unattended u = unattended();
  auto receipt =
      submit_persistence_event(u.client, {R"({"kind":"silence"})"}, std::string("{}"), false, {});
  ASSERT_TRUE(receipt.has_value());
  auto audit = submit_audit_events(u.client, {R"({"kind":"silence"})"}, std::string("{}"));
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(u.client.health->event_batches.load(), 2u);
  EXPECT_GT(u.client.health->event_batch_bytes.load(), kAuditCompletionBytes);
  // The worker drops both batches during its stop.
  u.batches.close();
  EXPECT_EQ(u.client.health->event_batches.load(), 0u);
  EXPECT_EQ(u.client.health->event_batch_bytes.load(), 0u);
  EXPECT_EQ(run_task(await_commit_receipt(std::move(*receipt))).error(),
            "persistence worker ended before commit");
  EXPECT_EQ(run_task(await_audit_completion(std::move(*audit))).error(),
            "audit completion producer ended");
}

TEST(PersistenceReceipt, AuditCompletionIsRefusedAboveItsByteThreshold) {
  Unattended u = unattended();
  auto& bytes = u.client.health->event_batch_bytes;
  bytes.store(persistence::kMaxEventBatchBytesInFlight - kAuditCompletionBytes + 1);
  auto refused = submit_audit_events(u.client, {R"({"kind":"silence"})"}, std::string("{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "audit completion byte capacity unavailable");
  EXPECT_EQ(bytes.load(), persistence::kMaxEventBatchBytesInFlight - kAuditCompletionBytes + 1);
  EXPECT_EQ(u.client.health->event_batches.load(), 0u);

  // At exactly 8,381,248 the completion fits, but the batch itself then has no room: the
  // completion's reservation is returned with the refused batch.
  bytes.store(persistence::kMaxEventBatchBytesInFlight - kAuditCompletionBytes);
  auto no_room = submit_audit_events(u.client, {R"({"kind":"silence"})"}, std::string("{}"));
  ASSERT_FALSE(no_room.has_value());
  EXPECT_EQ(no_room.error(), "persistence byte queue overflow");
  EXPECT_EQ(bytes.load(), persistence::kMaxEventBatchBytesInFlight - kAuditCompletionBytes);
}

TEST(PersistenceConfigSubmit, RefusalsInStepOrderTakeNoSlot) {
  Unattended u = unattended();
  WorkerHealth& health = *u.client.health;
  const auto valid = config_with({source_json("a")});
  const auto invalid = config_with({source_json("a"), source_json("a", 5006)});

  health.config_pins.store(1);
  // The pin answers before the validator looks at the configuration.
  auto pinned = submit_configuration(u.client, 1, invalid, 0);
  EXPECT_EQ(pinned.error(), Error::unavailable("configuration pinned by Recorder recovery"));
  health.config_pins.store(0);

  auto refused = submit_configuration(u.client, 1, invalid, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::Invalid);
  EXPECT_FALSE(refused.error().text.empty());
  EXPECT_EQ(health.config_slots.load(), 0u);

  // Four queued commits fill the class; the fifth is refused at once.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(submit_configuration(u.client, 1, valid, 0).has_value());
  auto fifth = submit_configuration(u.client, 1, valid, 0);
  EXPECT_EQ(fifth.error(), Error::unavailable("configuration request queue is full"));
  EXPECT_EQ(health.config_slots.load(), 4u);

  // A commit the worker drops unanswered is the ended text.
  auto queued = u.configs.try_receive();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->expected_revision, 1u);
  health.config_slots.fetch_sub(1);
  { auto dropped = std::move(*queued); }
  u.configs.close();
  health.config_slots.store(0);
  auto closed = submit_configuration(u.client, 1, valid, 0);
  EXPECT_EQ(closed.error(), Error::unavailable("configuration request queue unavailable"));
  EXPECT_EQ(health.config_slots.load(), 0u);

  health.stop_requested.store(true);
  auto stopping = submit_configuration(u.client, 1, valid, 0);
  EXPECT_EQ(stopping.error(), Error::unavailable("persistence is shutting down"));
  EXPECT_EQ(health.submitters_in_progress.load(), 0u);
}

TEST(PersistenceConfigSubmit, DroppedReplyIsTheEndedText) {
  Unattended u = unattended();
  boost::asio::io_context io;
  std::optional<ConfigSubmitResult> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out = co_await submit_configuration_request(u.client, 1, config_with({}), 0);
      },
      boost::asio::detached);
  io.poll();
  ASSERT_FALSE(out.has_value());
  { auto commit = u.configs.try_receive(); }
  io.restart();
  io.poll();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->error(),
            Error::unavailable("configuration worker ended before reply; reload current revision"));
}

}  // namespace
}  // namespace persistence
