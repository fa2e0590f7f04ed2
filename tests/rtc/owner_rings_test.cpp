// Ticket consumers of the reply rings: loss responses (keep-alive, kinds, foreign responders,
// the wait published every 256th empty poll), commit collection responses and quota replies.
#include "rtc/owner_rings.hpp"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
