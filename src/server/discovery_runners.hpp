// The discovery runners: small periodic tasks on the server's runtime, one poll step every 50 ms
// under an engine's own lock (the SAP listener's and the RAVENNA browser's). The engines have no
// thread or timer of their own. A runner ends at the first tick at which it sees the service stop
// flag raised, when it is cancelled, or when its poll says the engine is gone (a poisoned lock).
// Only the runtime thread may use a runner's handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/stop_flag.hpp"
#include "ravenna/engine.hpp"

namespace boost::asio {
class io_context;
}

namespace server {

inline constexpr std::uint64_t kDiscoveryPollPeriodMs = 50;

// The ticks of a runner: the first at once, then on a 50 ms grid. A tick missed while the
// runtime was busy is skipped, not caught up: the runner polls once at once and goes on with the
// grid point that follows. Gives when to poll next and the grid point that poll stands for.
struct DiscoveryTick {
  std::uint64_t poll_at_ns = 0;
  std::uint64_t grid_ns = 0;
  bool operator==(const DiscoveryTick&) const = default;
};
DiscoveryTick next_discovery_tick(std::uint64_t grid_ns, std::uint64_t now_ns,
                                  std::uint64_t period_ns);

// One poll step of a runner; false ends the runner.
using DiscoveryPoll = std::function<bool()>;

class DiscoveryRunner {
 public:
  // Spawns the runner on `io`; its first poll runs at the first turn of the io_context.
  static std::unique_ptr<DiscoveryRunner> start(boost::asio::io_context& io,
                                                common::SharedStopFlag stop, DiscoveryPoll poll);
  ~DiscoveryRunner();
  DiscoveryRunner(const DiscoveryRunner&) = delete;
  DiscoveryRunner& operator=(const DiscoveryRunner&) = delete;

  // Ends the task at its next wait, whether or not the stop flag was seen.
  void cancel();
  // True once the task has ended.
  bool finished() const;
  // Polls made so far.
  std::uint64_t polls() const;

  struct Shared;

 private:
  explicit DiscoveryRunner(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The RAVENNA runner: each tick takes the engine's lock and calls ravenna::poll_discovery with the
// uptime clock read under it (`uptime_ns`; empty: the host's).
std::unique_ptr<DiscoveryRunner> start_ravenna_runner(
    boost::asio::io_context& io, ravenna::SharedRavennaEngine engine, common::SharedStopFlag stop,
    std::function<std::uint64_t()> uptime_ns = {});

}  // namespace server
