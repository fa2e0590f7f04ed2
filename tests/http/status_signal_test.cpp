// The change signal: saturating revision, the single stored wake-up, FIFO wake order, cancelled
// waits, bumps from other threads, and owner replies built on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/api_async.hpp"
#include "http/status_signal.hpp"

namespace {

namespace asio = boost::asio;
using http::kSaturatedRevision;
using http::StatusSignal;

constexpr std::uint64_t kMax = ~std::uint64_t{0};

TEST(HttpApiStatusSignal, RevisionSaturates) {
  StatusSignal fresh;
  EXPECT_EQ(fresh.revision(), 0u);
  EXPECT_FALSE(fresh.is_saturated());
  fresh.bump_and_notify();
  EXPECT_EQ(fresh.revision(), 1u);

  StatusSignal near_end(kMax - 1);
  near_end.bump_and_notify();
  EXPECT_EQ(near_end.revision(), kMax);
  EXPECT_TRUE(near_end.is_saturated());
  near_end.bump_and_notify();
  EXPECT_EQ(near_end.revision(), kSaturatedRevision);
}

TEST(HttpApiStatusSignal, ConsumerRule) {
  StatusSignal s(5);
  EXPECT_FALSE(http::has_changed(s, 5));
  s.bump_and_notify();
  EXPECT_TRUE(http::has_changed(s, 5));
  StatusSignal saturated(kMax);
  EXPECT_TRUE(http::has_changed(saturated, kMax));
  EXPECT_TRUE(http::has_changed(saturated, kMax));
}

TEST(HttpApiStatusSignal, ConcurrentBumpsEachCountOnce) {
  StatusSignal s;
  constexpr int kThreads = 8;
  constexpr int kBumps = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kBumps; ++i) s.bump_and_notify();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.revision(), static_cast<std::uint64_t>(kThreads) * kBumps);
}

// Runs the io_context until `done` or the bound.
void run_until(asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds bound = std::chrono::milliseconds(2000)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(5));
    if (io.stopped()) io.restart();
  }
}

TEST(HttpApiStatusSignal, StoredWakeUpIsSingle) {
  asio::io_context io;
  auto signal = http::make_status_signal();
  signal->bump_and_notify();
  signal->bump_and_notify();
  signal->bump_and_notify();
  int completed = 0;
  asio::co_spawn(
      io,
      [&]() -> http::Task<void> {
        co_await http::changed(signal);
        ++completed;
        co_await http::changed(signal);
        ++completed;
      },
      asio::detached);
  run_until(io, [&] { return completed == 1; });
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(completed, 1);  // the second wait needs a new bump
  signal->bump_and_notify();
  run_until(io, [&] { return completed == 2; });
  EXPECT_EQ(completed, 2);
}

TEST(HttpApiStatusSignal, OneBumpWakesTheLongestWaiter) {
  asio::io_context io;
  auto signal = http::make_status_signal();
  std::vector<int> woken;
  int started = 0;
  for (int id : {1, 2}) {
    asio::co_spawn(
        io,
        [&, id]() -> http::Task<void> {
          ++started;
          co_await http::changed(signal);
          woken.push_back(id);
        },
        asio::detached);
    run_until(io, [&] { return started == id; });
    io.run_for(std::chrono::milliseconds(10));
  }
  signal->bump_and_notify();
  run_until(io, [&] { return !woken.empty(); });
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, std::vector<int>{1});
  signal->bump_and_notify();
  run_until(io, [&] { return woken.size() == 2; });
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
}

TEST(HttpApiStatusSignal, BumpFromAnotherThreadWakesAndSaturatedStillWakes) {
  asio::io_context io;
  auto signal = std::make_shared<StatusSignal>(kMax);
  std::atomic<bool> woken{false};
  std::atomic<bool> waiting{false};
  asio::co_spawn(
      io,
      [&]() -> http::Task<void> {
        waiting = true;
        co_await http::changed(signal);
        woken = true;
      },
      asio::detached);
  std::thread runner([&] {
    run_until(
        io, [&] { return woken.load(); }, std::chrono::seconds(5));
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  signal->bump_and_notify();
  runner.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(signal->revision(), kMax);
}

TEST(HttpApiStatusSignal, CancelledWaitLeavesTheListAndKeepsLaterWakeUps) {
  using asio::experimental::awaitable_operators::operator||;
  asio::io_context io;
  auto signal = http::make_status_signal();
  bool timer_won = false;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> http::Task<void> {
        asio::steady_timer timer(io);
        timer.expires_after(std::chrono::milliseconds(20));
        auto result = co_await (http::changed(signal) || timer.async_wait(asio::use_awaitable));
        timer_won = result.index() == 1;
        done = true;
      },
      asio::detached);
  run_until(io, [&] { return done; });
  EXPECT_TRUE(timer_won);
  // Nobody waits now: the bump is stored for the next wait.
  signal->bump_and_notify();
  bool second = false;
  asio::co_spawn(
      io,
      [&]() -> http::Task<void> {
        co_await http::changed(signal);
        second = true;
      },
      asio::detached);
  run_until(io, [&] { return second; });
  EXPECT_TRUE(second);
}

TEST(HttpApiStatusSignal, OwnerReplyDeliversValueOrClosure) {
  asio::io_context io;
  auto [sender, receiver] = http::make_owner_reply<int>();
  std::optional<std::optional<int>> got;
  asio::co_spawn(
      io, [&]() -> http::Task<void> { got = co_await receiver.wait(); }, asio::detached);
  std::thread owner([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.send(42);
  });
  run_until(io, [&] { return got.has_value(); });
  owner.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 42);

  auto [dropped, waiting] = http::make_owner_reply<int>();
  std::optional<std::optional<int>> none;
  asio::co_spawn(
      io, [&]() -> http::Task<void> { none = co_await waiting.wait(); }, asio::detached);
  { auto gone = std::move(dropped); }
  run_until(io, [&] { return none.has_value(); });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace

namespace {

TEST(HttpApiStatusSignal, AbandonedOwnerReplyWaitLeavesTheOwnerAlone) {
  using asio::experimental::awaitable_operators::operator||;
  asio::io_context io;
  auto [sender, receiver] = http::make_owner_reply<int>();
  bool timer_won = false;
  asio::co_spawn(
      io,
      [](http::OwnerReplyReceiver<int> rx, bool* won) -> http::Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(20));
        auto r = co_await (rx.wait() || timer.async_wait(asio::use_awaitable));
        *won = r.index() == 1;
      }(std::move(receiver), &timer_won),
      asio::detached);
  run_until(io, [&] { return timer_won; });
  EXPECT_TRUE(timer_won);
  std::thread owner([s = std::move(sender)]() mutable { s.send(7); });
  owner.join();
}

}  // namespace
