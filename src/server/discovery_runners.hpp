// The discovery runner of the RAVENNA session engine: a small periodic task on the server's
// runtime, one poll step every 50 ms under the engine's own lock (the SAP listener has its own
// runner, server/sap_runner). The engines have no thread or timer of their own. A runner ends at
// the first tick boundary at which it sees the service stop flag raised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/stop_flag.hpp"

namespace boost::asio {
class io_context;
}

namespace server {

inline constexpr std::uint64_t kDiscoveryPollPeriodMs = 50;

// The RAVENNA engine: DNS-SD browsing and RTSP description are not part of this build.
struct RavennaEngine {
  std::mutex mutex;
  std::uint64_t polls = 0;
};

void poll_ravenna_engine(RavennaEngine& engine, std::uint64_t uptime_ns);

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

// A poll step of a runner: the uptime clock (ns) read under the engine's lock, and the wall clock
// read before it.
using DiscoveryPoll = std::function<void()>;

// Spawns a runner on the runtime: until `stop` is raised, wait for the next tick and poll. The
// `ended` flag is raised when the runner has ended.
void spawn_discovery_runner(boost::asio::io_context& io, common::SharedStopFlag stop,
                            DiscoveryPoll poll, common::SharedStopFlag ended);

}  // namespace server
