// The SAP discovery runner: a discovery runner (server/discovery_runners) that at each tick,
// unless the service stop flag is raised, reads the wall clock, takes the SAP state's lock and
// polls it with the uptime clock read under the lock. It never waits for the network while it
// holds the lock. A poisoned lock ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/stop_flag.hpp"
#include "sap/listener.hpp"
#include "server/discovery_runners.hpp"

namespace boost::asio {
class io_context;
}

namespace server {

inline constexpr std::chrono::milliseconds kSapRunnerPeriod{kDiscoveryPollPeriodMs};

// Where the runner reads its clocks; empty members read the host's.
struct SapRunnerClocks {
  std::function<std::uint64_t()> uptime_ns;
  std::function<std::chrono::system_clock::time_point()> wall;
};

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point wall);

struct SapRunner {
  // Spawns the runner on `io`; its first poll runs at the first turn of the io_context.
  static std::unique_ptr<DiscoveryRunner> start(boost::asio::io_context& io,
                                                sap::SharedSapState sap,
                                                common::SharedStopFlag stop,
                                                SapRunnerClocks clocks = {});
};

}  // namespace server
