// The capture runtime's event submission over a persistence client whose channel the test reads
// itself: a call without events, the event bound at 4,096 and 4,097 bytes, the snapshot bound at
// 4,194,304 and one byte more, the 129th batch, the slot given back on a byte refusal, a large
// snapshot sent as a checkpoint and, when its decode reservation is refused, uncompressed.
#include "status/event_submission.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "persistence/batch.hpp"

namespace status {
namespace {

struct Unattended {
  std::shared_ptr<persistence::PersistenceClient> client =
      std::make_shared<persistence::PersistenceClient>();
  persistence::ChannelReceiver<persistence::EventBatch> batches;
  Unattended() {
    auto [tx, rx] =
        persistence::make_channel<persistence::EventBatch>(persistence::kMaxEventBatchesInFlight);
    client->batches = std::move(tx);
    client->health = std::make_shared<persistence::WorkerHealth>();
    batches = std::move(rx);
  }
  persistence::WorkerHealth& health() { return *client->health; }
};

// An event of exactly `size` bytes of compact JSON.
std::string event_of(std::size_t size) {
  const std::string head = R"({"kind":"silence","message":")";
  return head + std::string(size - head.size() - 2, 'm') + "\"}";
}

// A status snapshot builder whose document is exactly `size` bytes of compact JSON.
std::function<nlohmann::json(std::uint64_t)> snapshot_of(std::size_t size) {
  return [size](std::uint64_t) {
    const std::string head = R"({"pad":")";
    return nlohmann::json{{"pad", std::string(size - head.size() - 2, 'p')}};
  };
}

SubmissionContext context_for(Unattended& u) {
  SubmissionContext context;
  context.client = u.client;
  context.build_snapshot = [](std::uint64_t) {
    return nlohmann::json{{"sources", nlohmann::json::array()}};
  };
  return context;
}

TEST(EventSubmission, NothingToSendSettlesTheAuditBatchAndStillTakesTheCommittedEvents) {
  Unattended u;
  persistence::push_recent_event(u.health(), {41, R"({"kind":"x"})"});
  SubmissionContext context = context_for(u);
  std::vector<std::uint64_t> forwarded;
  context.forward_completion = [&](const persistence::RecentEvent& e) {
    forwarded.push_back(e.sequence);
  };
  const std::uint64_t revision = context.status_signal->revision();
  persistence::AuditBatch audit;
  auto completion = submit_persistence_event(context, {}, 5, audit);
  ASSERT_TRUE(completion.has_value()) << completion.error();
  EXPECT_TRUE(audit.settled_empty);
  EXPECT_FALSE(audit.completion_pending);
  EXPECT_EQ(context.highest_committed_sequence, 41u);
  EXPECT_EQ(forwarded, (std::vector<std::uint64_t>{41}));
  EXPECT_EQ(context.status_signal->revision(), revision) << "no events, no bump";
  EXPECT_EQ(context.statistics.snapshot_builds, 0u);
  EXPECT_FALSE(u.batches.try_receive().has_value());
  EXPECT_EQ(u.health().event_batch_bytes.load(), 0u) << "the completion's bytes are back";
}

TEST(EventSubmission, BoundsOfEventsAndSnapshots) {
  struct Case {
    const char* what;
    std::size_t event_bytes;
    std::size_t snapshot_bytes;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"event at its bound", 4096, 100, ""},
      {"event one byte over", 4097, 100, "event exceeds metadata bound"},
      {"snapshot at its bound", 100, 4'194'304, ""},
      {"snapshot one byte over", 100, 4'194'305, "persistence snapshot exceeds metadata bound"},
  };
  for (const Case& c : cases) {
    Unattended u;
    SubmissionContext context = context_for(u);
    context.build_snapshot = snapshot_of(c.snapshot_bytes);
    context.pending_events = {event_of(100)};
    persistence::AuditBatch audit;
    auto result = submit_persistence_event(context, {event_of(c.event_bytes)}, 5, audit);
    EXPECT_TRUE(context.pending_events.empty()) << c.what;
    EXPECT_EQ(context.statistics.snapshot_builds, 1u) << c.what;
    if (c.refusal.empty()) {
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
      auto sent = u.batches.try_receive();
      ASSERT_TRUE(sent.has_value()) << c.what;
      EXPECT_EQ(sent->events.size(), 2u);
      EXPECT_TRUE(sent->audit);
      EXPECT_TRUE(audit.completion_pending);
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.refusal);
    EXPECT_EQ(u.health().lost_events_total.load(), 2u) << c.what << ": the whole batch is lost";
    EXPECT_EQ(persistence::last_failure(u.health()), c.refusal);
    EXPECT_EQ(u.health().snapshot_overflows.load(), c.snapshot_bytes > 4'194'304 ? 1u : 0u);
    EXPECT_EQ(u.health().event_batches.load(), 0u);
    EXPECT_EQ(u.health().event_batch_bytes.load(), 0u) << c.what;
    EXPECT_FALSE(u.batches.try_receive().has_value());
  }
}

TEST(EventSubmission, TheBatchQueueAndTheByteBudget) {
  Unattended u;
  SubmissionContext context = context_for(u);
  std::vector<persistence::AuditCompletion> held;
  for (int i = 0; i < 128; ++i) {
    persistence::AuditBatch audit;
    auto queued = submit_persistence_event(context, {event_of(50)}, 5, audit);
    ASSERT_TRUE(queued.has_value()) << i << ": " << queued.error();
    held.push_back(std::move(*queued));
  }
  persistence::AuditBatch audit;
  auto overflow = submit_persistence_event(context, {event_of(50)}, 5, audit);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), "persistence batch queue overflow");
  EXPECT_EQ(u.health().event_batches.load(), 128u);

  // An audit batch with its completion pending takes no further reservation.
  Unattended v;
  SubmissionContext second = context_for(v);
  persistence::AuditBatch pending{true, false};
  auto refused = submit_persistence_event(second, {event_of(50)}, 5, pending);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), persistence::kAuditCompletionPending);
  EXPECT_EQ(v.health().event_batch_bytes.load(), 0u);

  // The byte budget refuses after the slot was taken: the slot is given back.
  const std::uint64_t taken = persistence::kMaxEventBatchBytesInFlight - 200;
  v.health().event_batch_bytes.store(taken);
  persistence::AuditBatch fresh;
  auto bytes = submit_persistence_event(second, {event_of(100)}, 5, fresh);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "persistence byte queue overflow");
  EXPECT_EQ(v.health().event_batches.load(), 0u);
  EXPECT_EQ(v.health().event_batch_bytes.load(), taken);

  // With the completion's own bytes gone there is nothing to submit under.
  v.health().event_batch_bytes.store(persistence::kMaxEventBatchBytesInFlight - 100);
  auto no_completion = submit_persistence_event(second, {event_of(50)}, 5, fresh);
  ASSERT_FALSE(no_completion.has_value());
  EXPECT_EQ(no_completion.error(), "audit completion byte capacity unavailable");
}

// A status snapshot whose stored projection is large: sources with long labels.
std::function<nlohmann::json(std::uint64_t)> large_snapshot() {
  return [](std::uint64_t) {
    nlohmann::json sources = nlohmann::json::array();
    for (int i = 0; i < 160; ++i)
      sources.push_back(
          {{"source_id", "s" + std::to_string(i)}, {"label", std::string(4000, 'l')}});
    return nlohmann::json{{"sources", std::move(sources)}};
  };
}

TEST(EventSubmission, ALargeSnapshotTravelsAsACheckpointWhenItCanBeDecoded) {
  Unattended u;
  SubmissionContext context = context_for(u);
  context.build_snapshot = large_snapshot();
  persistence::AuditBatch audit;
  ASSERT_TRUE(submit_persistence_event(context, {event_of(50)}, 5, audit).has_value());
  auto sent = u.batches.try_receive();
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->checkpoint.has_value());
  EXPECT_FALSE(sent->snapshot.has_value());
  EXPECT_EQ(u.health().checkpoint_bytes.load(), persistence::kCheckpointDecodeBytes);
  // The worker expands it and gives the reservation back.
  ASSERT_TRUE(persistence::expand_batch_checkpoint(*sent).has_value());
  ASSERT_TRUE(sent->snapshot.has_value());
  EXPECT_GE(sent->snapshot->size(), persistence::kMinCheckpointSnapshotBytes);
  EXPECT_EQ(u.health().checkpoint_bytes.load(), 0u);

  // No room to decode: the same snapshot is sent uncompressed and charged at its length.
  Unattended v;
  SubmissionContext crowded = context_for(v);
  crowded.build_snapshot = large_snapshot();
  const std::uint64_t taken = persistence::kMaxEventBatchBytesInFlight - 2'000'000;
  v.health().event_batch_bytes.store(taken);
  persistence::AuditBatch second;
  ASSERT_TRUE(submit_persistence_event(crowded, {event_of(50)}, 5, second).has_value());
  auto plain = v.batches.try_receive();
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->checkpoint.has_value());
  ASSERT_TRUE(plain->snapshot.has_value());
  EXPECT_EQ(v.health().event_batch_bytes.load(),
            taken + persistence::kAuditCompletionBytes + plain->snapshot->size() + 50);
}

}  // namespace
}  // namespace status
