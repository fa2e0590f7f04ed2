// The SAP discovery runner. The wall clock is read before the lock, the uptime clock while it is
// held, both anew on every tick.
#include "server/sap_runner.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"

namespace server {

struct SapRunner::Shared {
  boost::asio::cancellation_signal cancel;
  std::atomic<bool> finished{false};
  std::atomic<std::uint64_t> polls{0};
};

namespace {

using Steady = std::chrono::steady_clock;

// The next tick on the period's grid after `now`: ticks missed while the task was busy are
// skipped, not run back to back.
Steady::time_point next_tick(Steady::time_point scheduled, Steady::time_point now) {
  scheduled += kSapRunnerPeriod;
  if (scheduled <= now) {
    const auto missed = (now - scheduled) / kSapRunnerPeriod + 1;
    scheduled += missed * kSapRunnerPeriod;
  }
  return scheduled;
}

boost::asio::awaitable<void> run_sap_discovery(std::shared_ptr<SapRunner::Shared> shared,
                                               sap::SharedSapState sap, common::SharedStopFlag stop,
                                               SapRunnerClocks clocks) {
  struct MarkFinished {
    SapRunner::Shared& shared;
    ~MarkFinished() { shared.finished.store(true, std::memory_order_release); }
  } mark{*shared};
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  Steady::time_point tick = Steady::now();
  for (;;) {
    if (stop->is_set()) co_return;
    timer.expires_at(tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    tick = next_tick(tick, Steady::now());
    const std::uint64_t unix_seconds =
        whole_unix_seconds(clocks.wall ? clocks.wall() : std::chrono::system_clock::now());
    auto locked = sap->lock();
    if (!locked) co_return;
    const std::uint64_t now = clocks.uptime_ns ? clocks.uptime_ns() : common::uptime_raw_now_ns();
    sap::poll_announcements(**locked, now, unix_seconds);
    shared->polls.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point wall) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::unique_ptr<SapRunner> SapRunner::start(boost::asio::io_context& io, sap::SharedSapState sap,
                                            common::SharedStopFlag stop, SapRunnerClocks clocks) {
  auto shared = std::make_shared<Shared>();
  boost::asio::co_spawn(
      io, run_sap_discovery(shared, std::move(sap), std::move(stop), std::move(clocks)),
      boost::asio::bind_cancellation_slot(shared->cancel.slot(), boost::asio::detached));
  return std::unique_ptr<SapRunner>(new SapRunner(std::move(shared)));
}

SapRunner::~SapRunner() = default;

void SapRunner::cancel() {
  shared_->cancel.emit(boost::asio::cancellation_type::terminal);
}

bool SapRunner::finished() const {
  return shared_->finished.load(std::memory_order_acquire);
}

std::uint64_t SapRunner::polls() const {
  return shared_->polls.load(std::memory_order_relaxed);
}

}  // namespace server
