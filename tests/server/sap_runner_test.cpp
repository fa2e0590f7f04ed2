// The SAP discovery runner on a real io_context: the first poll at once, a raised stop flag,
// cancellation, the skipped ticks after a blocked runtime, and the Unix seconds before 1970.
#include "server/sap_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace {

using namespace std::chrono_literals;

struct RunnerWorld {
  boost::asio::io_context io;
  sap::SharedSapState sap = sap::make_shared_sap_state(sap::initial_engine_state());
  common::SharedStopFlag stop = common::make_stop_flag();
  std::uint64_t uptime = 42'000'000'000;
  server::SapRunnerClocks clocks{[this] { return uptime; }, {}};

  std::uint64_t last_poll() { return (*sap->lock())->last_poll; }
};

TEST(SapRunner, FirstPollAtOnceThenCancelled) {
  RunnerWorld w;
  auto runner = server::SapRunner::start(w.io, w.sap, w.stop, w.clocks);
  w.io.poll();
  EXPECT_EQ(runner->polls(), 1u);
  EXPECT_EQ(w.last_poll(), 42'000'000'000u);
  EXPECT_FALSE(runner->finished());
  runner->cancel();
  w.io.run_for(200ms);
  EXPECT_TRUE(runner->finished());
  EXPECT_EQ(runner->polls(), 1u);
}

TEST(SapRunner, RaisedStopFlagEndsItWithoutAPoll) {
  RunnerWorld w;
  w.stop->raise();
  auto runner = server::SapRunner::start(w.io, w.sap, w.stop, w.clocks);
  w.io.run_for(200ms);
  EXPECT_TRUE(runner->finished());
  EXPECT_EQ(runner->polls(), 0u);
  EXPECT_EQ(w.last_poll(), 0u);
}

TEST(SapRunner, StopFlagEndsItAtTheNextTick) {
  RunnerWorld w;
  auto runner = server::SapRunner::start(w.io, w.sap, w.stop, w.clocks);
  w.io.poll();
  ASSERT_EQ(runner->polls(), 1u);
  w.stop->raise();
  w.io.run_for(300ms);
  EXPECT_TRUE(runner->finished());
  EXPECT_LE(runner->polls(), 2u);
}

TEST(SapRunner, MissedTicksAreSkippedNotCaughtUp) {
  RunnerWorld w;
  auto runner = server::SapRunner::start(w.io, w.sap, w.stop, w.clocks);
  w.io.poll();
  ASSERT_EQ(runner->polls(), 1u);
  // The runtime is blocked for six periods; afterwards the runner polls once, not six times.
  boost::asio::post(w.io, [] { std::this_thread::sleep_for(300ms); });
  w.io.run_one();
  w.io.poll();
  EXPECT_GE(runner->polls(), 2u);
  EXPECT_LE(runner->polls(), 3u);
  runner->cancel();
  w.io.run_for(200ms);
  EXPECT_TRUE(runner->finished());
}

TEST(SapRunner, UnixSecondsBefore1970AreZero) {
  using std::chrono::system_clock;
  EXPECT_EQ(server::whole_unix_seconds(system_clock::time_point(-1500ms)), 0u);
  EXPECT_EQ(server::whole_unix_seconds(system_clock::time_point(0ms)), 0u);
  EXPECT_EQ(server::whole_unix_seconds(system_clock::time_point(1'700'000'000'999ms)),
            1'700'000'000u);
}

TEST(SapRunner, PoisonedStateEndsIt) {
  RunnerWorld w;
  try {
    auto guard = w.sap->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(w.sap->is_poisoned());
  auto runner = server::SapRunner::start(w.io, w.sap, w.stop, w.clocks);
  w.io.run_for(200ms);
  EXPECT_TRUE(runner->finished());
  EXPECT_EQ(runner->polls(), 0u);
}

}  // namespace
