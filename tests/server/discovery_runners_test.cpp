// The discovery runner: the tick grid with skipped ticks, a runner
// that sees the stop flag before its first poll, and the first poll at once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "server/discovery_runners.hpp"

namespace {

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
  auto ended = common::make_stop_flag();
  int polls = 0;
  server::spawn_discovery_runner(
      io, stop,
      [&] {
        if (++polls == 3) stop->raise();
      },
      ended);
  const auto began = std::chrono::steady_clock::now();
  io.run();
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(ended->is_set());
  // Polls at 0, 50 and 100 ms; the runner sees the flag before waiting again.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));

  boost::asio::io_context io2;
  auto raised = common::make_stop_flag();
  raised->raise();
  auto ended2 = common::make_stop_flag();
  int never = 0;
  server::spawn_discovery_runner(
      io2, raised, [&] { ++never; }, ended2);
  io2.run();
  EXPECT_EQ(never, 0);
  EXPECT_TRUE(ended2->is_set());
}

}  // namespace
