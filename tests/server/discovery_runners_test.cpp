// The discovery runner: the tick grid with skipped ticks, a runner that sees the stop flag
// before its first poll, the first poll at once, a poll that ends the runner, and the RAVENNA
// runner polling its engine with the clock read under the lock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "server/discovery_runners.hpp"

namespace {

using namespace std::chrono_literals;
using server::DiscoveryTick;

TEST(DiscoveryRunners, TickGridSkipsMissedTicks) {
  const std::uint64_t p = 50;
  EXPECT_EQ(server::next_discovery_tick(1000, 1010, p), (DiscoveryTick{1050, 1050}));
  EXPECT_EQ(server::next_discovery_tick(1000, 1049, p), (DiscoveryTick{1050, 1050}));
  // Blocked for several periods: one poll at once, then back on the grid.
  EXPECT_EQ(server::next_discovery_tick(1000, 1234, p), (DiscoveryTick{1234, 1200}));
  EXPECT_EQ(server::next_discovery_tick(1200, 1240, p), (DiscoveryTick{1250, 1250}));
  EXPECT_EQ(server::next_discovery_tick(1000, 1050, p), (DiscoveryTick{1050, 1050}));
}

TEST(DiscoveryRunners, RunnersPollAtOnceAndEndOnTheFlag) {
  boost::asio::io_context io;
  auto stop = common::make_stop_flag();
  int polls = 0;
  auto runner = server::DiscoveryRunner::start(io, stop, [&] {
    if (++polls == 3) stop->raise();
    return true;
  });
  const auto began = std::chrono::steady_clock::now();
  io.run();
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(runner->finished());
  // Polls at 0, 50 and 100 ms; the runner sees the flag before waiting again.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));

  boost::asio::io_context io2;
  auto raised = common::make_stop_flag();
  raised->raise();
  int never = 0;
  auto runner2 = server::DiscoveryRunner::start(io2, raised, [&] {
    ++never;
    return true;
  });
  io2.run();
  EXPECT_EQ(never, 0);
  EXPECT_TRUE(runner2->finished());

  boost::asio::io_context io3;
  int once = 0;
  auto runner3 = server::DiscoveryRunner::start(io3, common::make_stop_flag(), [&] {
    ++once;
    return false;
  });
  io3.run();
  EXPECT_EQ(once, 1) << "a poll that finds its engine gone ends the runner";
  EXPECT_TRUE(runner3->finished());
}

TEST(DiscoveryRunners, RavennaRunnerPollsTheEngineUntilCancelled) {
  boost::asio::io_context io;
  auto engine = ravenna::make_shared_engine(ravenna::initial_engine());
  {
    auto locked = engine->lock();
    (*locked)->records.push_back(ravenna::CachedRecord{{}, 7'000, 1, ""});
  }
  auto runner = server::start_ravenna_runner(io, engine, common::make_stop_flag(),
                                             [] { return std::uint64_t{9'000}; });
  io.poll();
  EXPECT_EQ(runner->polls(), 1u);
  EXPECT_EQ((*engine->lock())->counters.expired, 1u) << "the poll saw the clock given to it";
  runner->cancel();
  io.run_for(200ms);
  EXPECT_TRUE(runner->finished());
}

}  // namespace
