// The writer-side storage lane against a storage peer the test plays by hand: slot admission,
// the one-request-per-key rule, short writes continued under one ticket, stale completions, the
// cold registration's deadline and the shutdown's witness.
#include "logger/async_io.hpp"

#include <fcntl.h>
#include <time.h>

#include <gtest/gtest.h>

namespace async_io_test {

using namespace logger;

// The storage side of the rings, answered step by step by the test.
struct HandPeer {
  rtc::SpscConsumer<StorageRequest> in;
  rtc::SpscProducer<StorageCompletion> out;
  std::shared_ptr<StorageExitReport> report;
  std::uint64_t root = 77;

  std::optional<StorageRequest> take() {
    auto popped = in.try_pop();
    if (popped.kind != rtc::SpscPopKind::Item) return std::nullopt;
    return std::move(*popped.item);
  }
  // Answers with the request's usual success; `edit` adjusts the completion before it is sent.
  void answer(StorageRequest request, StorageResult result,
              const std::function<void(StorageCompletion&)>& edit = {}) {
    StorageCompletion c;
    c.stamp = request.stamp;
    c.result = result;
    if (result == StorageResult::Written) c.written = request.span_length;
    c.request = std::move(request);
    if (edit) edit(c);
    ASSERT_TRUE(out.try_push(std::move(c)).has_value());
  }
};

struct LaneUnderTest {
  std::shared_ptr<IoLane> lane;
  HandPeer peer;
};

LaneUnderTest make_hand_lane(std::uint64_t depth, std::uint64_t bound = 1 << 20) {
  auto submissions = rtc::SpscRing::with_capacity<StorageRequest>(depth + 2);
  auto completions = rtc::SpscRing::with_capacity<StorageCompletion>(depth + 2);
  auto report = std::make_shared<StorageExitReport>();
  StorageClient client(std::move(submissions->producer), std::move(completions->consumer), 77, 16,
                       depth + 2, report);
  LaneUnderTest out;
  out.lane = IoLane::create(depth, bound, std::move(client));
  out.peer = HandPeer{std::move(submissions->consumer), std::move(completions->producer), report};
  return out;
}

StorageRequest hand_request(StorageRequestKind kind, StorageKey key, std::string name = {}) {
  StorageRequest r;
  r.kind = kind;
  r.key = key;
  r.name = std::move(name);
  return r;
}

// Polls until the future is no longer pending (the hand peer must already have answered).
FuturePoll settle_hand_future(StorageFuture& f) {
  for (int i = 0; i < 100; ++i) {
    auto p = f.poll();
    if (p.state != PollState::Pending) return p;
  }
  return FuturePoll{};
}

// Registers a directory through the lane and returns its key.
StorageKey register_hand_directory(LaneUnderTest& t, std::uint64_t index) {
  StorageRequest r;
  r.kind = StorageRequestKind::RegisterDirectory;
  r.descriptor = common::UniqueFd(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto f = t.lane->submit(std::move(r));
  EXPECT_TRUE(f.has_value());
  t.lane->pump(8);
  auto req = t.peer.take();
  EXPECT_TRUE(req.has_value());
  const StorageKey key{77, index, 1};
  t.peer.answer(std::move(*req), StorageResult::DirectoryKey, [&](auto& c) { c.key = key; });
  auto p = settle_hand_future(*f);
  EXPECT_EQ(p.state, PollState::Ready);
  return key;
}

StorageKey create_hand_file(LaneUnderTest& t, StorageKey dir, std::uint64_t index) {
  auto f = t.lane->submit(hand_request(StorageRequestKind::CreateFile, dir, "a.wav"));
  EXPECT_TRUE(f.has_value());
  t.lane->pump(8);
  auto req = t.peer.take();
  EXPECT_TRUE(req.has_value());
  const StorageKey key{77, index, 1};
  t.peer.answer(std::move(*req), StorageResult::FileCreated, [&](auto& c) { c.key = key; });
  EXPECT_EQ(settle_hand_future(*f).state, PollState::Ready);
  return key;
}

TEST(AsyncIoLane, ThreeSlotsAdmitThreeRequestsAndGiveTheFourthBackUnchanged) {
  auto t = make_hand_lane(1);
  ASSERT_EQ(t.lane->slot_count(), 3u);
  const StorageKey dir = register_hand_directory(t, 0);
  std::vector<StorageFuture> held;
  for (int i = 0; i < 3; ++i) {
    auto f = t.lane->submit(hand_request(StorageRequestKind::StatKey, dir));
    ASSERT_TRUE(f.has_value());
    held.push_back(std::move(*f));
  }
  auto refused = t.lane->submit(hand_request(StorageRequestKind::UnlinkName, dir, "keep-me"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, kLaneNoRoom);
  EXPECT_EQ(refused.error().request.name, "keep-me");
  EXPECT_EQ(refused.error().request.kind, StorageRequestKind::UnlinkName);
  // Tickets advance by N, so each names its slot.
  for (const auto& f : held) EXPECT_EQ(f.ticket() % 3, f.slot());
}

TEST(AsyncIoLane, RequestsCostingMoreThanTheBoundAreRefusedWithCodeZero) {
  auto t = make_hand_lane(1, 16);
  const StorageKey dir = register_hand_directory(t, 0);
  auto refused =
      t.lane->submit(hand_request(StorageRequestKind::UnlinkName, dir, std::string(17, 'a')));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, kLaneInvalid);
  // Kinds without a cost are never refused by it.
  EXPECT_TRUE(t.lane->submit(hand_request(StorageRequestKind::SyncDirectory, dir)).has_value());
}

TEST(AsyncIoLane, AHalfWriteIsContinuedUnderTheSameTicketAndSettlesAsOneWrite) {
  auto t = make_hand_lane(2);
  const StorageKey dir = register_hand_directory(t, 0);
  const StorageKey file = create_hand_file(t, dir, 1);
  StorageRequest w = hand_request(StorageRequestKind::WriteSpan, file);
  w.buffer.assign(100, 7);
  w.span_start = 0;
  w.span_length = 100;
  w.file_offset = 44;
  auto f = t.lane->submit(std::move(w));
  ASSERT_TRUE(f.has_value());
  const std::uint64_t ticket = f->ticket();
  t.lane->pump(8);
  auto first = t.peer.take();
  ASSERT_TRUE(first.has_value());
  t.peer.answer(std::move(*first), StorageResult::Written, [](auto& c) { c.written = 50; });
  EXPECT_EQ(f->poll().state, PollState::Pending);
  t.lane->pump(8);
  auto rest = t.peer.take();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->ticket, ticket);
  EXPECT_EQ(rest->span_start, 50u);
  EXPECT_EQ(rest->span_length, 50u);
  EXPECT_EQ(rest->file_offset, 94u);
  t.peer.answer(std::move(*rest), StorageResult::Written);
  auto done = settle_hand_future(*f);
  ASSERT_EQ(done.state, PollState::Ready);
  const auto& c = done.result->completion();
  EXPECT_EQ(c.written, 100u);
  EXPECT_EQ(c.request.span_start, 0u);
  EXPECT_EQ(c.request.file_offset, 44u);
  EXPECT_EQ(c.request.buffer.size(), 100u);
  EXPECT_FALSE(t.lane->closed());
}

TEST(AsyncIoLane, ASecondRequestOnABusyKeyWaitsUntilTheFirstSettles) {
  auto t = make_hand_lane(2);
  const StorageKey dir = register_hand_directory(t, 0);
  auto a = t.lane->submit(hand_request(StorageRequestKind::StatKey, dir));
  auto b = t.lane->submit(hand_request(StorageRequestKind::SyncDirectory, dir));
  ASSERT_TRUE(a && b);
  t.lane->pump(8);
  t.lane->pump(8);
  auto first = t.peer.take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, StorageRequestKind::StatKey);
  EXPECT_FALSE(t.peer.take().has_value());
  t.peer.answer(std::move(*first), StorageResult::Metadata);
  ASSERT_EQ(settle_hand_future(*a).state, PollState::Ready);
  t.lane->pump(8);
  auto second = t.peer.take();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, StorageRequestKind::SyncDirectory);
}

TEST(AsyncIoLane, NewFilesWaitForAPendingCloseWhileOtherKeysGoOn) {
  auto t = make_hand_lane(3);
  const StorageKey dir = register_hand_directory(t, 0);
  const StorageKey file = create_hand_file(t, dir, 1);
  auto close = t.lane->submit(hand_request(StorageRequestKind::CloseKey, file));
  auto create = t.lane->submit(hand_request(StorageRequestKind::CreateFile, dir, "b.wav"));
  auto sync = t.lane->submit(hand_request(StorageRequestKind::SyncDirectory, dir));
  ASSERT_TRUE(close && create && sync);
  t.lane->pump(8);
  t.lane->pump(8);
  std::vector<StorageRequest> seen;
  while (auto r = t.peer.take()) seen.push_back(std::move(*r));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, StorageRequestKind::CloseKey);
  EXPECT_EQ(seen[1].kind, StorageRequestKind::SyncDirectory);
  t.peer.answer(std::move(seen[1]), StorageResult::DirectorySynced,
                [](auto& c) { c.synced = true; });
  ASSERT_EQ(settle_hand_future(*sync).state, PollState::Ready);
  t.peer.answer(std::move(seen[0]), StorageResult::Closed);
  ASSERT_EQ(settle_hand_future(*close).state, PollState::Ready);
  t.lane->pump(8);
  auto created = t.peer.take();
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->kind, StorageRequestKind::CreateFile);
}

TEST(AsyncIoLane, AStaleTicketClosesTheLaneWithCodeFour) {
  auto t = make_hand_lane(1);
  const StorageKey dir = register_hand_directory(t, 0);
  auto f = t.lane->submit(hand_request(StorageRequestKind::StatKey, dir));
  ASSERT_TRUE(f.has_value());
  t.lane->pump(8);
  auto req = t.peer.take();
  ASSERT_TRUE(req.has_value());
  t.peer.answer(std::move(*req), StorageResult::Metadata, [](auto& c) { c.request.ticket += 3; });
  auto p = settle_hand_future(*f);
  EXPECT_EQ(p.state, PollState::Failed);
  EXPECT_EQ(p.code, kLaneForeign);
  EXPECT_TRUE(t.lane->stray().has_value());
  auto later = t.lane->submit(hand_request(StorageRequestKind::StatKey, dir));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().code, kLaneForeign);
}

TEST(AsyncIoLane, AStorageThreadThatEndsWithWorkOutstandingFailsItsFutures) {
  auto t = make_hand_lane(1);
  const StorageKey dir = register_hand_directory(t, 0);
  auto f = t.lane->submit(hand_request(StorageRequestKind::SyncDirectory, dir));
  ASSERT_TRUE(f.has_value());
  t.lane->pump(8);
  ASSERT_TRUE(t.peer.take().has_value());
  t.peer.out = {};  // the storage side goes away without answering
  auto p = settle_hand_future(*f);
  EXPECT_EQ(p.state, PollState::Failed);
  EXPECT_EQ(p.code, kLaneWorkerEnded);
}

TEST(AsyncIoLane, ColdRegistrationGivesUpAtItsDeadline) {
  auto t = make_hand_lane(1);
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  auto key = t.lane->register_cold_directory(
      common::UniqueFd(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), now.tv_sec,
      now.tv_nsec);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind(), common::IoErrorKind::TimedOut);
  EXPECT_EQ(key.error().message(), "cold registration still pending");
}

TEST(AsyncIoLane, SampledTurnsCountTheirWorkAndRefuseNesting) {
  auto t = make_hand_lane(1);
  const StorageKey dir = register_hand_directory(t, 0);
  t.lane->begin_sampled_turn();
  auto f = t.lane->submit(hand_request(StorageRequestKind::StatKey, dir));
  t.lane->pump(3);
  const auto stats = t.lane->end_sampled_turn();
  EXPECT_EQ(stats.counts[static_cast<std::size_t>(LaneCounter::PumpCalls)], 1u);
  EXPECT_EQ(stats.counts[static_cast<std::size_t>(LaneCounter::RequestsPushed)], 1u);
  EXPECT_TRUE(t.lane->take_progress());
  EXPECT_FALSE(t.lane->take_progress());
  EXPECT_DEATH(
      {
        t.lane->begin_sampled_turn();
        t.lane->begin_sampled_turn();
      },
      "nested sampled owner turn");
}

TEST(AsyncIoLane, PollingAFinishedFutureStopsTheThread) {
  auto t = make_hand_lane(1);
  const StorageKey dir = register_hand_directory(t, 0);
  auto f = t.lane->submit(hand_request(StorageRequestKind::StatKey, dir));
  ASSERT_TRUE(f.has_value());
  t.lane->pump(8);
  auto req = t.peer.take();
  ASSERT_TRUE(req.has_value());
  t.peer.answer(std::move(*req), StorageResult::Metadata);
  ASSERT_EQ(settle_hand_future(*f).state, PollState::Ready);
  EXPECT_DEATH(f->poll(), "storage future polled after completion");
}

}  // namespace async_io_test
