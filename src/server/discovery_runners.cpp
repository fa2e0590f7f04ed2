// Runners of the discovery engines. Each holds its engine's lock for one poll step only, which
// never waits for the network, so API handlers locking the same engine wait one step at most.
#include "server/discovery_runners.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the sized operator delete of the frame
// base and warns about a mismatch that is not there (both are Asio's own frame functions).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server {

namespace {

boost::asio::awaitable<void> run_discovery_runner(common::SharedStopFlag stop, DiscoveryPoll poll,
                                                  common::SharedStopFlag ended) {
  const std::uint64_t period = kDiscoveryPollPeriodMs * 1'000'000;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::optional<std::uint64_t> grid;
  while (!stop->is_set()) {
    const std::uint64_t now = common::uptime_raw_now_ns();
    const DiscoveryTick tick =
        grid ? next_discovery_tick(*grid, now, period) : DiscoveryTick{now, now};
    if (tick.poll_at_ns > now) {
      timer.expires_after(std::chrono::nanoseconds(tick.poll_at_ns - now));
      boost::system::error_code error;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error) break;
    }
    grid = tick.grid_ns;
    poll();
  }
  ended->raise();
}

}  // namespace

void poll_ravenna_engine(RavennaEngine& engine, std::uint64_t /*uptime_ns*/) {
  ++engine.polls;
}

DiscoveryTick next_discovery_tick(std::uint64_t grid_ns, std::uint64_t now_ns,
                                  std::uint64_t period_ns) {
  if (now_ns < grid_ns + period_ns) return {grid_ns + period_ns, grid_ns + period_ns};
  return {now_ns, grid_ns + (now_ns - grid_ns) / period_ns * period_ns};
}

void spawn_discovery_runner(boost::asio::io_context& io, common::SharedStopFlag stop,
                            DiscoveryPoll poll, common::SharedStopFlag ended) {
  boost::asio::co_spawn(io,
                        run_discovery_runner(std::move(stop), std::move(poll), std::move(ended)),
                        boost::asio::detached);
}

}  // namespace server
