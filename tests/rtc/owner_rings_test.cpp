// Ticket consumers of the reply rings: loss responses (keep-alive, kinds, foreign responders,
// the wait published every 256th empty poll), commit collection responses and quota replies.
#include "rtc/owner_rings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rtc/local_runtime.hpp"

namespace {

struct LossPort {
  rtc::SpscProducer<rtc::LossResponse> producer;
  rtc::LossTicketState ticket;
  LossPort() {
    auto pair = *rtc::SpscRing::with_capacity<rtc::LossResponse>(1);
    producer = std::move(pair.producer);
    ticket.ring = std::move(pair.consumer);
    ticket.outstanding = true;
    ticket.responder = 1;
  }
};

TEST(OwnerRings, LossResponses) {
  LossPort port;
  EXPECT_TRUE(
      std::holds_alternative<rtc::LossPending>(*rtc::next_loss_response(port.ticket, 1, false)));
  ASSERT_TRUE(port.producer.try_push({rtc::kLossKeepAlive, 0, 0, 1}));
  EXPECT_TRUE(
      std::holds_alternative<rtc::LossPending>(*rtc::next_loss_response(port.ticket, 1, false)));
  ASSERT_TRUE(port.producer.try_push({7, 0, 42, 1}));
  auto got = rtc::next_loss_response(port.ticket, 1, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<rtc::LossResponse>(*got).body, 42u);
  EXPECT_FALSE(port.ticket.outstanding);
  EXPECT_EQ(rtc::next_loss_response(port.ticket, 1, false).error(), "foreign/settled loss ticket");

  // A refusal kind while a response is expected: retained, settled, and later calls refused.
  LossPort wrong;
  ASSERT_TRUE(wrong.producer.try_push({rtc::kLossRefusalKind, 0, 0, 1}));
  EXPECT_EQ(rtc::next_loss_response(wrong.ticket, 1, false).error(),
            "foreign loss response identity/kind retained");
  EXPECT_TRUE(wrong.ticket.retained);
  EXPECT_EQ(rtc::next_loss_response(wrong.ticket, 1, false).error(), "foreign/settled loss ticket");

  // A cold-lane refusal is accepted either way; a disconnecting keep-alive ends the wait.
  LossPort cold;
  ASSERT_TRUE(cold.producer.try_push({rtc::kLossColdRefusal, 0, 0, 1}));
  EXPECT_TRUE(
      std::holds_alternative<rtc::LossRefused>(*rtc::next_loss_response(cold.ticket, 1, true)));
  EXPECT_TRUE(cold.ticket.published.refusal);
  LossPort gone;
  ASSERT_TRUE(gone.producer.try_push({rtc::kLossKeepAlive, 1, 0, 1}));
  EXPECT_EQ(rtc::next_loss_response(gone.ticket, 1, false).error(), "cold loss owner disconnected");
  LossPort closed;
  closed.producer = {};
  EXPECT_EQ(rtc::next_loss_response(closed.ticket, 1, false).error(),
            "cold loss owner disconnected");
}

TEST(OwnerRings, LossWaitPublishedEvery256thEmptyPoll) {
  LossPort port;
  port.ticket.timing = true;
  port.ticket.sent = 1;
  for (int i = 0; i < 255; ++i) (void)rtc::next_loss_response(port.ticket, 1, false);
  EXPECT_EQ(port.ticket.published.current_wait, 0u) << "the 255th does not publish";
  (void)rtc::next_loss_response(port.ticket, 1, false);
  EXPECT_GT(port.ticket.published.current_wait, 0u) << "the 256th does";
}

TEST(OwnerRings, CommitCollection) {
  auto pair = *rtc::SpscRing::with_capacity<rtc::CollectionResponse>(2);
  rtc::CommitCollectionTicket t{true, 9, &pair.consumer, {}};
  EXPECT_EQ(rtc::next_commit_collection(t, pair.consumer, 8).error(),
            "foreign commit collection ticket");
  EXPECT_FALSE(*rtc::next_commit_collection(t, pair.consumer, 9));
  ASSERT_TRUE(pair.producer.try_push({rtc::kCollectionClosing, 0, 0, 0, false}));
  ASSERT_TRUE(pair.producer.try_push({rtc::kCollectionResult, 0, 9, 77, false}));
  EXPECT_FALSE(*rtc::next_commit_collection(t, pair.consumer, 9)) << "nothing more now";
  auto got = rtc::next_commit_collection(t, pair.consumer, 9);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->result, 77u);
  EXPECT_FALSE(t.armed);
  rtc::CommitCollectionTicket u{true, 9, &pair.consumer, {}};
  ASSERT_TRUE(pair.producer.try_push({rtc::kCollectionResult, 0, 9, 1, true}));
  EXPECT_EQ(rtc::next_commit_collection(u, pair.consumer, 9).error(),
            "invalid original cold collection response");
  EXPECT_TRUE(u.retained);
  pair.producer = {};
  EXPECT_EQ(rtc::next_commit_collection(u, pair.consumer, 9).error(),
            "original collector disconnected; Item remains unresolved");
}

TEST(OwnerRings, QuotaReplies) {
  auto pair = *rtc::SpscRing::with_capacity<rtc::QuotaReply>(2);
  rtc::OwnerShard shard;
  shard.owner_thread = std::this_thread::get_id();
  shard.replies = std::move(pair.consumer);
  shard.statistics = true;
  EXPECT_FALSE(*rtc::next_quota_reply(shard));
  EXPECT_GT(shard.idle_stamp, 0u);
  rtc::QuotaReply error;
  error.error = common::IoErrorKind::PermissionDenied;
  ASSERT_TRUE(pair.producer.try_push(error));
  ASSERT_TRUE(*rtc::next_quota_reply(shard));
  EXPECT_EQ(shard.last_error_class, 4);
  EXPECT_GT(shard.reply_stamp, 0u);
  EXPECT_EQ(rtc::quota_error_class(common::IoErrorKind::NotFound), 5);
  EXPECT_EQ(rtc::quota_error_class(common::IoErrorKind::StorageFull), 6);
  bool refused = false;
  std::thread([&] { refused = !rtc::next_quota_reply(shard).has_value(); }).join();
  EXPECT_TRUE(refused) << "only the owning thread reads";
  pair.producer = {};
  EXPECT_FALSE(rtc::next_quota_reply(shard));
}

// ----- owner thread entry and owner replies -------------------------------------------------
struct TestReply {
  std::int64_t tag = 0;
  std::uint8_t flag = 0;
  std::uint64_t body = 0;
};

struct OwnerStart {
  std::thread::id owner_thread;
  rtc::SpscConsumer<std::uint64_t> commands;
  rtc::SpscProducer<TestReply> replies;
};

TEST(OwnerThread, CountsLiveOwnersAndRecordsTheThread) {
  auto commands = rtc::SpscRing::with_capacity<std::uint64_t>(2);
  auto replies = rtc::SpscRing::with_capacity<TestReply>(2);
  ASSERT_TRUE(commands && replies);
  const std::uint64_t before = rtc::live_owner_count();
  std::thread::id seen;
  std::uint64_t live_inside = 0;
  std::thread t([&] {
    const int result = rtc::run_owner_thread(
        OwnerStart{{}, std::move(commands->consumer), std::move(replies->producer)},
        [&](OwnerStart& start) {
          seen = start.owner_thread;
          live_inside = rtc::live_owner_count();
          return 7;
        });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(seen, std::this_thread::get_id());
  });
  t.join();
  EXPECT_EQ(live_inside, before + 1);
  EXPECT_EQ(rtc::live_owner_count(), before);
  EXPECT_TRUE(rtc::owners_started());
}

TEST(OwnerThread, AThrowingLoopClosesItsRingsBeforeTheExceptionLeaves) {
  auto commands = rtc::SpscRing::with_capacity<std::uint64_t>(2);
  auto replies = rtc::SpscRing::with_capacity<TestReply>(2);
  ASSERT_TRUE(commands && replies);
  const std::uint64_t before = rtc::live_owner_count();
  bool peers_saw_disconnected = false;
  try {
    rtc::run_owner_thread(
        OwnerStart{{}, std::move(commands->consumer), std::move(replies->producer)},
        [](OwnerStart&) -> int { throw std::runtime_error("owner fault"); });
  } catch (const std::runtime_error&) {
    // By now both ends are closed: the command producer is refused, the reply reader sees the
    // owner gone.
    auto pushed = commands->producer.try_push(1);
    peers_saw_disconnected = !pushed && pushed.error().kind == rtc::SpscPushError::Closed &&
                             replies->consumer.try_pop().kind == rtc::SpscPopKind::Closed;
  }
  EXPECT_TRUE(peers_saw_disconnected);
  EXPECT_EQ(rtc::live_owner_count(), before);
}

// Owners whose reply rings the test writes as the owners would.
struct ReplyRig {
  std::vector<rtc::SpscProducer<TestReply>> owners;
  rtc::OwnerReplyLinks<TestReply> links;
};

ReplyRig reply_rig(std::size_t owners, std::shared_ptr<rtc::OwnerTerminalTracking> tracking) {
  ReplyRig rig;
  rig.links.tracking = std::move(tracking);
  for (std::size_t i = 0; i < owners; ++i) {
    auto ring = rtc::SpscRing::with_capacity<TestReply>(4);
    rig.owners.push_back(std::move(ring->producer));
    rig.links.replies.push_back(std::move(ring->consumer));
  }
  return rig;
}

TEST(OwnerReplies, ReplyEmptyClosingAndDisconnected) {
  ReplyRig rig = reply_rig(2, nullptr);
  using K = rtc::OwnerReplyKind;
  EXPECT_EQ(rtc::next_owner_reply(rig.links, 2).kind, K::Disconnected);  // index == count
  EXPECT_EQ(rtc::next_owner_reply(rig.links, 0).kind, K::Empty);
  ASSERT_TRUE(rig.owners[0].try_push({5, 0, 42}));
  ASSERT_TRUE(rig.owners[0].try_push({rtc::kOwnerReplyClosing, 0, 0}));
  ASSERT_TRUE(rig.owners[0].try_push({rtc::kOwnerReplyClosing, 1, 0}));
  auto reply = rtc::next_owner_reply(rig.links, 0);
  ASSERT_EQ(reply.kind, K::Reply);
  EXPECT_EQ(reply.reply->body, 42u);
  EXPECT_EQ(rtc::next_owner_reply(rig.links, 0).kind, K::Empty);  // nothing more now
  EXPECT_EQ(rtc::next_owner_reply(rig.links, 0).kind, K::Disconnected);
  rig.owners[1] = {};  // the owner is gone
  EXPECT_EQ(rtc::next_owner_reply(rig.links, 1).kind, K::Disconnected);
}

TEST(OwnerReplies, TheLatchWaitsForTheLastOwnerToStopConsuming) {
  auto tracking = std::make_shared<rtc::OwnerTerminalTracking>(2, true);
  std::array<std::atomic<bool>, 2> consuming{true, true};
  std::array<std::shared_ptr<rtc::WakeSignal>, 2> wakes{std::make_shared<rtc::WakeSignal>(),
                                                        std::make_shared<rtc::WakeSignal>()};
  for (std::size_t i = 0; i < 2; ++i)
    tracking->bind_owner(
        i, [&consuming, i] { return consuming[i].load(); }, wakes[i]);
  ReplyRig rig = reply_rig(2, tracking);
  ASSERT_TRUE(rig.owners[0].try_push({rtc::kOwnerReplyTerminal, 0, 0}));
  ASSERT_TRUE(rig.owners[1].try_push({rtc::kOwnerReplyTerminal, 0, 0}));
  EXPECT_EQ(rtc::next_owner_reply(rig.links, 0).kind, rtc::OwnerReplyKind::Reply);
  EXPECT_EQ(rtc::next_owner_reply(rig.links, 1).kind, rtc::OwnerReplyKind::Reply);
  EXPECT_TRUE(tracking->is_terminal(0) && tracking->is_terminal(1));
  consuming[0] = false;
  rtc::next_owner_reply(rig.links, 0);
  EXPECT_FALSE(tracking->latched());  // owner 1 still takes commands
  consuming[1] = false;
  rtc::next_owner_reply(rig.links, 1);
  EXPECT_TRUE(tracking->latched());
  EXPECT_EQ(wakes[0]->pending(), 1u);
  EXPECT_EQ(wakes[1]->pending(), 1u);
  rtc::next_owner_reply(rig.links, 0);
  EXPECT_EQ(wakes[0]->pending(), 1u);  // woken once

  // Without tracking nothing latches.
  auto untracked = std::make_shared<rtc::OwnerTerminalTracking>(1, false);
  ReplyRig quiet = reply_rig(1, untracked);
  ASSERT_TRUE(quiet.owners[0].try_push({rtc::kOwnerReplyTerminal, 0, 0}));
  rtc::next_owner_reply(quiet.links, 0);
  EXPECT_TRUE(untracked->is_terminal(0));
  EXPECT_FALSE(untracked->latched());
}

TEST(OwnerReplies, TwoReadersMarkingTheLastTwoOwnersWakeThemOnce) {
  for (int round = 0; round < 200; ++round) {
    auto tracking = std::make_shared<rtc::OwnerTerminalTracking>(2, true);
    std::array<std::shared_ptr<rtc::WakeSignal>, 2> wakes{std::make_shared<rtc::WakeSignal>(),
                                                          std::make_shared<rtc::WakeSignal>()};
    for (std::size_t i = 0; i < 2; ++i)
      tracking->bind_owner(
          i, [] { return false; }, wakes[i]);
    // Two readers of two reply types: each owner's terminal reply reaches one of them.
    ReplyRig a = reply_rig(2, tracking);
    ReplyRig b = reply_rig(2, tracking);
    ASSERT_TRUE(a.owners[0].try_push({rtc::kOwnerReplyTerminal, 0, 0}));
    ASSERT_TRUE(b.owners[1].try_push({rtc::kOwnerReplyTerminal, 0, 0}));
    std::atomic<int> go{0};
    const auto reader = [&go](ReplyRig& rig, std::size_t owner) {
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      rtc::next_owner_reply(rig.links, owner);
    };
    std::thread ta(reader, std::ref(a), 0);
    std::thread tb(reader, std::ref(b), 1);
    ta.join();
    tb.join();
    ASSERT_TRUE(tracking->latched());
    ASSERT_EQ(wakes[0]->pending(), 1u) << "round " << round;
    ASSERT_EQ(wakes[1]->pending(), 1u) << "round " << round;
  }
}

}  // namespace
