// Runners of the discovery engines. Each holds its engine's lock for one poll step only, which
// never waits for the network, so API handlers locking the same engine wait one step at most.
// Ticks follow the uptime clock of the host, whatever clock a poll hands to its engine.
#include "server/discovery_runners.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

struct DiscoveryRunner::Shared {
  boost::asio::cancellation_signal cancel;
  std::atomic<bool> finished{false};
  std::atomic<std::uint64_t> polls{0};
};

namespace {

boost::asio::awaitable<void> run_discovery_runner(std::shared_ptr<DiscoveryRunner::Shared> shared,
                                                  common::SharedStopFlag stop, DiscoveryPoll poll) {
  struct MarkFinished {
    DiscoveryRunner::Shared& shared;
    ~MarkFinished() { shared.finished.store(true, std::memory_order_release); }
  } mark{*shared};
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
      if (error) co_return;
      if (stop->is_set()) co_return;
    } else {
      // Polling at once still yields, so a cancellation reaches the task between polls.
      timer.expires_after(std::chrono::nanoseconds(0));
      boost::system::error_code error;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error) co_return;
    }
    grid = tick.grid_ns;
    if (!poll()) co_return;
    shared->polls.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

DiscoveryTick next_discovery_tick(std::uint64_t grid_ns, std::uint64_t now_ns,
                                  std::uint64_t period_ns) {
  if (now_ns < grid_ns + period_ns) return {grid_ns + period_ns, grid_ns + period_ns};
  return {now_ns, grid_ns + (now_ns - grid_ns) / period_ns * period_ns};
}

std::unique_ptr<DiscoveryRunner> DiscoveryRunner::start(boost::asio::io_context& io,
                                                        common::SharedStopFlag stop,
                                                        DiscoveryPoll poll) {
  auto shared = std::make_shared<Shared>();
  boost::asio::co_spawn(
      io, run_discovery_runner(shared, std::move(stop), std::move(poll)),
      boost::asio::bind_cancellation_slot(shared->cancel.slot(), boost::asio::detached));
  return std::unique_ptr<DiscoveryRunner>(new DiscoveryRunner(std::move(shared)));
}

DiscoveryRunner::~DiscoveryRunner() = default;

void DiscoveryRunner::cancel() {
  shared_->cancel.emit(boost::asio::cancellation_type::terminal);
}

bool DiscoveryRunner::finished() const {
  return shared_->finished.load(std::memory_order_acquire);
}

std::uint64_t DiscoveryRunner::polls() const {
  return shared_->polls.load(std::memory_order_relaxed);
}

std::unique_ptr<DiscoveryRunner> start_ravenna_runner(boost::asio::io_context& io,
                                                      ravenna::SharedRavennaEngine engine,
                                                      common::SharedStopFlag stop,
                                                      std::function<std::uint64_t()> uptime_ns) {
  auto poll = [engine = std::move(engine), uptime_ns = std::move(uptime_ns)] {
    auto locked = engine->lock();
    if (!locked) return false;
    ravenna::poll_discovery(**locked, uptime_ns ? uptime_ns() : common::uptime_raw_now_ns());
    return true;
  };
  return DiscoveryRunner::start(io, std::move(stop), std::move(poll));
}

}  // namespace server
