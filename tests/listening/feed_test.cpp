#include "listening/feed.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/model_fixtures.hpp"

namespace listening {
namespace {

constexpr std::uint64_t kT0 = 20'000'000'000;
constexpr std::uint64_t kBlock = 10'000'000;  // 10 ms
const std::string kRunA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRunB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kClient = "0f0e0d0c-0b0a-4908-8706-050403020100";
const std::string kOtherClient = "1f0e0d0c-0b0a-4908-8706-050403020100";
const std::string kToken = "token-of-the-browser-user-aaaaaaaaaaaaaaa";

LeaseIdSource counting_ids() {
  auto next = std::make_shared<int>(0);
  return [next]() -> common::IoResult<std::string> { return fmt::format("{:032x}", ++*next); };
}

// A feed with a live browser lease on channel 1 of the stereo source "src" at kT0.
struct FeedFixture {
  ListenFeed feed;
  config::SourceConfig source = test_support::native_source("src", 2);
  LeaseIdSource ids = counting_ids();
  ListenGrant grant;

  FeedFixture() {
    auto created = create_browser_lease(feed, source, std::vector<std::uint64_t>{1}, kClient,
                                        kToken, kT0, ids);
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message);
    if (created) grant = *created;
  }
  ListenLease& lease() { return *feed.lease; }

  ListenFrame frame(std::uint64_t sequence, std::uint64_t capture,
                    const std::string& run = kRunA) const {
    auto built = build_listen_frame({"src", 2, 48000, SampleFormat::L16},
                                    {run, 1, grant.generation, sequence, capture},
                                    std::vector<std::uint64_t>{1}, SampleFormat::L16,
                                    std::vector<std::uint8_t>(960, 0), capture);
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
  // Offers frame `sequence` captured at kT0 + sequence x spacing, at that same instant.
  bool offer(std::uint64_t sequence, const std::string& run = kRunA,
             std::uint64_t spacing = kBlock) {
    const std::uint64_t at = kT0 + sequence * spacing;
    return offer_listen_frame(feed, frame(sequence, at, run), run, 1, at);
  }
  std::uint64_t count(ListenLossReason reason) const {
    return feed.lease->diagnostics.reason_counts[static_cast<std::size_t>(reason)];
  }
};

TEST(ListenLoss, SequenceGapCountsTheMissingAndTheQueued) {
  FeedFixture f;
  ASSERT_TRUE(f.offer(1));
  ASSERT_TRUE(f.offer(2));
  ASSERT_TRUE(f.offer(5));
  EXPECT_EQ(f.count(ListenLossReason::SequenceGap), 1u);
  EXPECT_EQ(f.lease().dropped, 4u);  // two missing blocks and the two queued frames
  const ListenLoss& loss = *f.lease().diagnostics.last_loss;
  EXPECT_EQ(loss.reason, ListenLossReason::SequenceGap);
  EXPECT_TRUE(loss.full_queue_flush);
  EXPECT_EQ(loss.missing_sequence_blocks, 2u);
  EXPECT_EQ(loss.queued_before, 2u);
  EXPECT_EQ(loss.queued_discarded, 2u);
  EXPECT_EQ(loss.previous_input, (ListenPosition{2, kT0 + 2 * kBlock}));
  EXPECT_EQ(loss.current_input, (ListenPosition{5, kT0 + 5 * kBlock}));
  EXPECT_EQ(loss.callback_gap_ns, 3 * kBlock);
  EXPECT_EQ(loss.oldest_discarded, (ListenPosition{1, kT0 + kBlock}));
  EXPECT_EQ(loss.newest_discarded, (ListenPosition{2, kT0 + 2 * kBlock}));
  EXPECT_FALSE(loss.current_input_discarded);
  // The 30 ms advance is also a callback timing gap.
  EXPECT_EQ(f.lease().diagnostics.callback_timing_gaps, 1u);
  EXPECT_EQ(f.lease().diagnostics.last_callback_timing_gap->gap_ns, 3 * kBlock);
  ListenFrameBatch batch = poll_listen_lease(f.lease(), std::nullopt, kT0 + 5 * kBlock);
  ASSERT_EQ(batch.frames.size(), 1u);
  EXPECT_TRUE(batch.discontinuity);
  EXPECT_EQ(batch.dropped, 4u);
}

TEST(ListenLoss, EleventhFrameDropsTheOldest) {
  // Frames 1 ms apart, so that none ages out of the queue meanwhile.
  constexpr std::uint64_t kMs = 1'000'000;
  FeedFixture f;
  for (std::uint64_t s = 1; s <= 10; ++s) ASSERT_TRUE(f.offer(s, kRunA, kMs));
  f.lease().discontinuity_pending = false;
  ASSERT_TRUE(f.offer(11, kRunA, kMs));
  EXPECT_EQ(f.feed.pressure_dropped, 1u);
  EXPECT_EQ(f.lease().dropped, 1u);
  EXPECT_EQ(f.lease().queue.size(), 10u);
  EXPECT_EQ(f.lease().queue.front().sequence, 2u);
  EXPECT_TRUE(f.lease().discontinuity_pending);
  const ListenLoss& loss = *f.lease().diagnostics.last_loss;
  EXPECT_EQ(loss.reason, ListenLossReason::QueueCapacity);
  EXPECT_FALSE(loss.full_queue_flush);
  EXPECT_EQ(loss.queued_before, 10u);
  EXPECT_EQ(loss.queued_discarded, 1u);
  EXPECT_EQ(loss.oldest_discarded, (ListenPosition{1, kT0 + kMs}));
  EXPECT_EQ(loss.newest_discarded, loss.oldest_discarded);
}

TEST(ListenLoss, InputAgeEdgeRepeatedSequenceAndNoLease) {
  FeedFixture f;
  const std::uint64_t now = kT0 + kBlock;
  // Exactly 100 ms old: discarded as input_age.
  EXPECT_FALSE(offer_listen_frame(f.feed, f.frame(1, now - 100'000'000), kRunA, 1, now));
  EXPECT_EQ(f.count(ListenLossReason::InputAge), 1u);
  EXPECT_EQ(f.lease().diagnostics.last_loss->current_input_age_ns, 100'000'000u);
  EXPECT_TRUE(f.lease().diagnostics.last_loss->current_input_discarded);
  EXPECT_EQ(f.lease().dropped, 1u);
  // 99.999999 ms old: queued.
  EXPECT_TRUE(offer_listen_frame(f.feed, f.frame(2, now - 99'999'999), kRunA, 1, now));
  // The same sequence again is rejected without a loss record.
  const ListenDiagnostics before = f.lease().diagnostics;
  EXPECT_FALSE(offer_listen_frame(f.feed, f.frame(2, now - 99'999'998), kRunA, 1, now));
  EXPECT_EQ(f.feed.rejected_frames, 1u);
  EXPECT_EQ(f.lease().diagnostics, before);
  // Without a lease nothing is counted at all.
  ListenFeed empty;
  EXPECT_FALSE(offer_listen_frame(empty, f.frame(3, now), kRunA, 1, now));
  EXPECT_EQ(empty.rejected_frames, 0u);
  EXPECT_EQ(empty.pressure_dropped, 0u);
}

TEST(ListenLoss, IdentityChangeOfABrowserLeaseStartsAFreshStream) {
  FeedFixture f;
  ASSERT_TRUE(f.offer(1));
  ASSERT_TRUE(f.offer(2));
  ASSERT_TRUE(poll_listen_lease(f.lease(), std::nullopt, kT0 + 2 * kBlock).frames.size() == 2);
  ASSERT_TRUE(f.offer(3));
  // A restarted source: new engine run, its sequence starts low again.
  ASSERT_TRUE(f.offer(1 + 3, kRunB));
  EXPECT_EQ(f.count(ListenLossReason::IdentityChange), 1u);
  EXPECT_EQ(f.lease().queue.size(), 1u);
  EXPECT_EQ(f.lease().queue.front().engine_run, kRunB);
  EXPECT_FALSE(f.lease().diagnostics.last_loss->current_input_discarded);
  EXPECT_EQ(f.lease().stream_identity->engine_run, kRunB);
  EXPECT_FALSE(f.lease().last_delivered_sequence);
  EXPECT_TRUE(f.lease().discontinuity_pending);
}

TEST(ListenLoss, QueueAgeAndExpiry) {
  FeedFixture f;
  ASSERT_TRUE(f.offer(1));
  // The oldest queued frame is 150 ms old at the poll: flushed, nothing delivered.
  f.lease().discontinuity_pending = false;
  ListenFrameBatch aged = poll_listen_lease(f.lease(), std::nullopt, kT0 + kBlock + 150'000'000);
  EXPECT_TRUE(aged.frames.empty());
  EXPECT_TRUE(aged.discontinuity);
  EXPECT_EQ(f.count(ListenLossReason::QueueAge), 1u);
  EXPECT_EQ(aged.dropped, 1u);

  // 3 s after the last poll the lease lapses: offers and polls record lease_expired.
  const std::uint64_t lapsed = kT0 + kBlock + 150'000'000 + kLeaseLifetimeNs;
  EXPECT_FALSE(offer_listen_frame(f.feed, f.frame(2, lapsed), kRunA, 1, lapsed));
  EXPECT_EQ(f.count(ListenLossReason::LeaseExpired), 1u);
  EXPECT_EQ(f.feed.rejected_frames, 0u);
  for (int poll = 0; poll < 2; ++poll) {
    auto checked = check_browser_lease(f.feed, f.grant.lease_id, kClient, kToken, lapsed);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, ListenErrorKind::LeaseGone);
  }
  EXPECT_EQ(f.count(ListenLossReason::LeaseExpired), 3u);
  EXPECT_FALSE(snapshot_listen_feed(f.feed, lapsed).active);
  expire_listen_feed(f.feed, lapsed);
  EXPECT_FALSE(f.feed.lease);
}

TEST(ListenLoss, PollDiscontinuityFollowsAfter) {
  FeedFixture f;
  ASSERT_TRUE(f.offer(1));
  ListenFrameBatch first = poll_listen_lease(f.lease(), std::nullopt, kT0 + kBlock);
  EXPECT_TRUE(first.discontinuity) << "a new lease reports one on its first poll";
  EXPECT_EQ(first.expires_in_ms, 3000u);
  ASSERT_TRUE(f.offer(2));
  EXPECT_FALSE(poll_listen_lease(f.lease(), 1, kT0 + 2 * kBlock).discontinuity);
  EXPECT_FALSE(poll_listen_lease(f.lease(), 2, kT0 + 2 * kBlock).discontinuity);
  EXPECT_TRUE(poll_listen_lease(f.lease(), std::nullopt, kT0 + 2 * kBlock).discontinuity);
  EXPECT_EQ(f.lease().expires_at, kT0 + 2 * kBlock + kLeaseLifetimeNs);
}

TEST(ListenLease, CreateCheckAndStop) {
  FeedFixture f;
  EXPECT_EQ(f.grant.generation, 1u);
  EXPECT_EQ(f.grant.frame_samples, 480u);
  EXPECT_EQ(f.grant.lease_id, std::string(31, '0') + "1");
  const std::vector<std::uint64_t> one{1};
  // Another browser while the lease lives; the same browser with another token.
  auto other = create_browser_lease(f.feed, f.source, one, kOtherClient, kToken, kT0, f.ids);
  EXPECT_EQ(other.error().kind, ListenErrorKind::OwnedElsewhere);
  auto other_token = create_browser_lease(f.feed, f.source, one, kClient, kToken + "x", kT0, f.ids);
  EXPECT_EQ(other_token.error().kind, ListenErrorKind::OwnedElsewhere);
  EXPECT_EQ(check_browser_lease(f.feed, f.grant.lease_id, kClient, kToken + "x", kT0).error().kind,
            ListenErrorKind::WrongOwner);
  EXPECT_EQ(check_browser_lease(f.feed, f.grant.lease_id, kOtherClient, kToken, kT0).error().kind,
            ListenErrorKind::WrongOwner);
  // A wrong lease id is gone and leaves the lease; stop with another client is refused.
  EXPECT_EQ(stop_browser_lease(f.feed, std::string(32, 'f'), kClient, kToken, kT0).error().kind,
            ListenErrorKind::LeaseGone);
  EXPECT_EQ(stop_browser_lease(f.feed, f.grant.lease_id, kOtherClient, kToken, kT0).error().kind,
            ListenErrorKind::WrongOwner);
  EXPECT_TRUE(f.feed.lease);
  // The same browser replaces its own lease; the generation moves by exactly one.
  auto replaced = create_browser_lease(f.feed, f.source, std::vector<std::uint64_t>{2, 1}, kClient,
                                       kToken, kT0, f.ids);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->generation, 2u);
  EXPECT_EQ(check_browser_lease(f.feed, f.grant.lease_id, kClient, kToken, kT0).error().kind,
            ListenErrorKind::LeaseGone);
  // Once the lease went 3 s without a poll, another browser takes the feed.
  auto second = create_browser_lease(f.feed, f.source, one, kOtherClient, kToken,
                                     kT0 + kLeaseLifetimeNs, f.ids);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 3u);
  EXPECT_TRUE(
      stop_browser_lease(f.feed, second->lease_id, kOtherClient, kToken, kT0 + kLeaseLifetimeNs));
  EXPECT_EQ(f.feed.last_generation, 3u) << "stop never changes the generation";
  EXPECT_EQ(
      stop_browser_lease(f.feed, second->lease_id, kOtherClient, kToken, kT0 + kLeaseLifetimeNs)
          .error()
          .kind,
      ListenErrorKind::LeaseGone);
}

TEST(ListenLease, CreateRefusals) {
  ListenFeed feed;
  const config::SourceConfig source = test_support::native_source("src", 2);
  config::SourceConfig disabled = source;
  disabled.enabled = false;
  config::SourceConfig analysis = source;
  analysis.analysis = config::AnalysisConfig{};
  config::SourceConfig rate = source;
  rate.sample_rate = 32000;
  struct Case {
    const char* name;
    const config::SourceConfig* source;
    std::vector<std::uint64_t> channels;
    std::string client;
    std::string principal;
    std::string message;
  };
  const std::string upper = "0F0E0D0C-0B0A-4908-8706-050403020100";
  const std::vector<Case> cases{
      {"disabled", &disabled, {1}, kClient, kToken, "invalid or disabled PCM source"},
      {"analysis only", &analysis, {1}, kClient, kToken, "invalid or disabled PCM source"},
      // The source check refuses an unsupported rate before the profile check sees it.
      {"rate", &rate, {1}, kClient, kToken, "invalid or disabled PCM source"},
      {"[1, 1]",
       &source,
       {1, 1},
       kClient,
       kToken,
       "choose one or two distinct configured channels"},
      {"[0]", &source, {0}, kClient, kToken, "choose one or two distinct configured channels"},
      {"[n + 1]", &source, {3}, kClient, kToken, "choose one or two distinct configured channels"},
      {"three",
       &source,
       {1, 2, 1},
       kClient,
       kToken,
       "choose one or two distinct configured channels"},
      {"32 hex digits",
       &source,
       {1},
       std::string(32, 'a'),
       kToken,
       "valid browser UUID and authenticated principal required"},
      {"dashes elsewhere",
       &source,
       {1},
       "0f0e0d0c0-b0a-4908-8706-050403020100",
       kToken,
       "valid browser UUID and authenticated principal required"},
      {"empty principal",
       &source,
       {1},
       kClient,
       "",
       "valid browser UUID and authenticated principal required"},
      {"principal of 257 bytes",
       &source,
       {1},
       kClient,
       std::string(257, 't'),
       "valid browser UUID and authenticated principal required"},
      {"upper-case UUID", &source, {1}, upper, kToken, ""},
  };
  for (const Case& c : cases) {
    ListenFeed fresh;
    auto created = create_browser_lease(fresh, *c.source, c.channels, c.client, c.principal, kT0,
                                        counting_ids());
    if (c.message.empty()) {
      EXPECT_TRUE(created) << c.name;
      continue;
    }
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().kind, ListenErrorKind::Invalid) << c.name;
    EXPECT_EQ(created.error().message, c.message) << c.name;
    EXPECT_FALSE(fresh.lease) << c.name;
  }
  // No generation left, or no random identifier: unavailable, the old lease kept.
  FeedFixture f;
  const auto failing = []() -> common::IoResult<std::string> {
    return common::io_failure(common::other_io_error("no randomness"));
  };
  EXPECT_EQ(create_browser_lease(f.feed, source, std::vector<std::uint64_t>{1}, kClient, kToken,
                                 kT0, failing)
                .error()
                .kind,
            ListenErrorKind::Unavailable);
  EXPECT_EQ(f.feed.lease->lease_id, f.grant.lease_id);
  f.feed.last_generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(create_browser_lease(f.feed, source, std::vector<std::uint64_t>{1}, kClient, kToken,
                                 kT0, counting_ids())
                .error()
                .kind,
            ListenErrorKind::Unavailable);
  EXPECT_EQ(listen_error_status(ListenErrorKind::Unavailable), 503u);
}

TEST(ListenLease, SnapshotReleaseAndInvalidate) {
  ListenFeed none;
  none.pressure_dropped = 4;
  const ListenSnapshot empty = snapshot_listen_feed(none, kT0);
  EXPECT_FALSE(empty.active);
  EXPECT_FALSE(empty.source_id);
  EXPECT_FALSE(empty.generation);
  EXPECT_TRUE(empty.channels.empty());
  EXPECT_EQ(empty.pressure_dropped, 4u);

  FeedFixture f;
  ASSERT_TRUE(f.offer(1));
  const ListenSnapshot live = snapshot_listen_feed(f.feed, kT0 + 1'500'000'000);
  EXPECT_TRUE(live.active);
  EXPECT_EQ(live.source_id, "src");
  EXPECT_EQ(live.queued_blocks, 1u);
  EXPECT_EQ(live.expires_in_ms, 1500u);

  invalidate_source(f.feed, "other", kT0);
  EXPECT_EQ(f.lease().queue.size(), 1u);
  invalidate_source(f.feed, "src", kT0 + kBlock);
  EXPECT_EQ(f.count(ListenLossReason::SourceInvalidated), 1u);
  EXPECT_TRUE(f.lease().queue.empty());
  EXPECT_EQ(f.lease().expires_at, kT0 + kLeaseLifetimeNs);
  release_if_source(f.feed, "other");
  EXPECT_TRUE(f.feed.lease);
  release_if_source(f.feed, "src");
  EXPECT_FALSE(f.feed.lease);
}

TEST(ListenDiagnosticsText, MembersInOrder) {
  FeedFixture f;
  ASSERT_TRUE(f.offer(1));
  ASSERT_TRUE(f.offer(3));
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  write_listen_diagnostics(w, f.lease().diagnostics);
  EXPECT_EQ(text,
            R"({"reason_counts":{"callback_gap":0,"sequence_gap":1,"queue_age":0,"queue_future":0,)"
            R"("input_age":0,"invalid_audio":0,"invalid_frame":0,"identity_change":0,)"
            R"("source_invalidated":0,"lease_expired":0,"queue_capacity":0},"last_loss":{"reason":)"
            R"("sequence_gap","full_queue_flush":true,"observed_ns":20030000000,"previous_input":)"
            R"({"sequence":1,"monotonic_ns":20010000000},"current_input":{"sequence":3,)"
            R"("monotonic_ns":20030000000},"callback_gap_ns":20000000,"queued_before":1,)"
            R"("queued_discarded":1,"oldest_discarded":{"sequence":1,"monotonic_ns":20010000000},)"
            R"("newest_discarded":{"sequence":1,"monotonic_ns":20010000000},)"
            R"("oldest_discarded_age_ns":20000000,"current_input_age_ns":0,)"
            R"("missing_sequence_blocks":1,"current_input_discarded":false},)"
            R"("callback_timing_gaps":0,"last_callback_timing_gap":null})");
}

}  // namespace
}  // namespace listening
