// Audit receipt waits on a clock the test moves: a receipt completed at 999 ms lets the caller go
// on, none by 1,000 ms refuses it, a receipt ready when the deadline passes still counts, and a
// dropped or failed receipt refuses at once. No test waits on the wall clock.
#include "server/audit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using persistence::CommitOutcome;

// A clock that moves only when the test says so.
struct AuditTestClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<AuditTestClock>;
  static constexpr bool is_steady = true;
  static inline std::atomic<std::int64_t> ticks{0};
  static time_point now() { return time_point(duration(ticks.load())); }
  static void set(duration d) { ticks.store(d.count()); }
};

// The event loop looks at the clock at least every millisecond of real time.
struct AuditTestWaitTraits {
  static AuditTestClock::duration to_wait_duration(const AuditTestClock::duration&) { return 1ms; }
  static AuditTestClock::duration to_wait_duration(const AuditTestClock::time_point&) {
    return 1ms;
  }
};

struct AuditPair {
  persistence::OneShotSender<CommitOutcome> sender;
  persistence::PendingReceipt receipt;
};

AuditPair audit_pair() {
  auto [sender, receiver] = persistence::make_one_shot<CommitOutcome>();
  AuditPair pair{std::move(sender), {}};
  pair.receipt.receiver = std::move(receiver);
  pair.receipt.queued = true;
  return pair;
}

template <class T>
struct AuditSpawned {
  std::optional<T> value;
  bool done = false;
};

template <class T>
void spawn_audit(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                 AuditSpawned<T>& out) {
  boost::asio::co_spawn(io, std::move(task), [&out](std::exception_ptr failure, T value) {
    ASSERT_FALSE(failure);
    out.value = std::move(value);
    out.done = true;
  });
}

template <class T>
void run_until_done(boost::asio::io_context& io, AuditSpawned<T>& out) {
  for (int i = 0; i < 10'000 && !out.done; ++i) {
    io.restart();
    io.run_for(1ms);
  }
  ASSERT_TRUE(out.done);
}

using Permission = std::optional<common::JsonResponse>;

const std::string kRefusal =
    R"({"applied":false,"error":"Preceding telemetry audit is pending or unavailable; )"
    R"(requested operation was not applied","persisted":false})";

class AuditWait : public ::testing::Test {
 protected:
  void SetUp() override { AuditTestClock::set(0ns); }

  void start(server::PrecedingAudit audit) {
    spawn_audit(
        io_, server::await_preceding_audit<AuditTestClock, AuditTestWaitTraits>(std::move(audit)),
        out_);
    io_.poll();
  }

  boost::asio::io_context io_;
  AuditSpawned<Permission> out_;
};

TEST_F(AuditWait, NoPrecedingAuditGoesOnAtOnce) {
  start(std::nullopt);
  ASSERT_TRUE(out_.done);
  EXPECT_EQ(*out_.value, std::nullopt);
}

TEST_F(AuditWait, FailedSubmissionRefusesAtOnce) {
  start(server::AuditSubmission(std::unexpected(std::string("persistence queue full"))));
  ASSERT_TRUE(out_.done);
  ASSERT_TRUE(out_.value->has_value());
  EXPECT_EQ((*out_.value)->status, 503u);
  EXPECT_EQ((*out_.value)->body, kRefusal);
}

TEST_F(AuditWait, ReceiptDurableAt999MillisecondsGoesOn) {
  AuditPair pair = audit_pair();
  start(std::move(pair.receipt));
  AuditTestClock::set(999ms);
  io_.poll();
  ASSERT_FALSE(out_.done);
  pair.sender.send(CommitOutcome(std::vector<std::uint64_t>{7}));
  run_until_done(io_, out_);
  EXPECT_EQ(*out_.value, std::nullopt);
}

TEST_F(AuditWait, NoReceiptAfter1000MillisecondsIsRefused) {
  AuditPair pair = audit_pair();
  start(std::move(pair.receipt));
  AuditTestClock::set(999ms);
  io_.poll();
  ASSERT_FALSE(out_.done);
  AuditTestClock::set(1000ms);
  run_until_done(io_, out_);
  ASSERT_TRUE(out_.value->has_value());
  EXPECT_EQ((*out_.value)->body, kRefusal);
  // A receipt completed later has no effect on the answer.
  EXPECT_FALSE(pair.sender.send(CommitOutcome(std::vector<std::uint64_t>{7})));
}

TEST_F(AuditWait, ReceiptReadyWhenTheDeadlinePassesStillCounts) {
  AuditPair pair = audit_pair();
  start(std::move(pair.receipt));
  AuditTestClock::set(1500ms);
  pair.sender.send(CommitOutcome(std::vector<std::uint64_t>{7}));
  run_until_done(io_, out_);
  EXPECT_EQ(*out_.value, std::nullopt);
}

TEST_F(AuditWait, DroppedOrFailedReceiptIsRefusedWithoutWaiting) {
  {
    AuditPair pair = audit_pair();
    start(std::move(pair.receipt));
    ASSERT_FALSE(out_.done);
    // The worker ended before commit: the sender goes without an answer.
    { auto dropped = std::move(pair.sender); }
    run_until_done(io_, out_);
    EXPECT_EQ(AuditTestClock::now().time_since_epoch(), 0ns);
    ASSERT_TRUE(out_.value->has_value());
    EXPECT_EQ((*out_.value)->body, kRefusal);
  }
  out_ = {};
  AuditPair pair = audit_pair();
  start(std::move(pair.receipt));
  pair.sender.send(CommitOutcome(std::unexpected(std::string("database is full"))));
  run_until_done(io_, out_);
  ASSERT_TRUE(out_.value->has_value());
  EXPECT_EQ((*out_.value)->status, 503u);
}

TEST(RecordOperatorMutation, DurableAnswers200ElseAppliedButNotPersisted) {
  AuditTestClock::set(0ns);
  const auto record = [](server::AuditSubmission submission) {
    return server::record_operator_mutation<AuditTestClock, AuditTestWaitTraits>(
        std::move(submission));
  };
  const std::string not_persisted =
      R"({"applied":true,"error":"Applied in memory; audit persistence is pending or )"
      R"(unavailable","persisted":false})";

  boost::asio::io_context io;
  AuditSpawned<common::JsonResponse> durable;
  AuditPair pair = audit_pair();
  spawn_audit(io, record(std::move(pair.receipt)), durable);
  io.poll();
  pair.sender.send(CommitOutcome(std::vector<std::uint64_t>{1}));
  run_until_done(io, durable);
  EXPECT_EQ(durable.value->status, 200u);
  EXPECT_EQ(durable.value->body, R"({"ok":true,"persisted":true})");

  AuditSpawned<common::JsonResponse> late;
  AuditPair slow = audit_pair();
  spawn_audit(io, record(std::move(slow.receipt)), late);
  // The loop stopped when the first task ended: restart it, or the task would start late.
  io.restart();
  io.poll();
  AuditTestClock::set(1000ms);
  run_until_done(io, late);
  EXPECT_EQ(late.value->status, 503u);
  EXPECT_EQ(late.value->body, not_persisted);

  AuditSpawned<common::JsonResponse> unsubmitted;
  spawn_audit(io, record(std::unexpected(std::string("queue full"))), unsubmitted);
  run_until_done(io, unsubmitted);
  EXPECT_EQ(unsubmitted.value->body, not_persisted);
}

}  // namespace
