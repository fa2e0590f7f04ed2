// The discovery runners: two small periodic tasks on the server's runtime that drive the SAP
// announcement engine and the RAVENNA session engine, one poll step every 50 ms under the
// engine's own lock. The engines have no thread or timer of their own. A runner ends at the first
// tick boundary at which it sees the service stop flag raised.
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

// The SAP listener engine's state as the start creates it. The announcement listener itself is
// not part of this build: without a socket the poll step receives nothing.
struct SapEngineState {
  std::vector<std::string> groups;
  std::optional<std::string> interface;
  std::uint64_t settings_generation = 0;
  std::uint64_t received = 0;
  std::uint64_t invalid = 0;
  std::uint64_t unsupported = 0;
  std::uint64_t duplicates = 0;
  int socket = -1;
  std::uint64_t last_poll_uptime_ns = 0;
  std::uint64_t last_poll_unix_seconds = 0;
};

// Groups 224.2.127.254 then 239.255.255.255, no interface, generation 0, counters 0, no socket.
SapEngineState initial_sap_engine_state();

struct SapEngine {
  std::mutex mutex;
  SapEngineState state = initial_sap_engine_state();
};

// One poll step; the caller holds the engine's lock.
void poll_sap_engine(SapEngineState& state, std::uint64_t uptime_ns, std::uint64_t unix_seconds);

// The RAVENNA engine: DNS-SD browsing and RTSP description are not part of this build.
struct RavennaEngine {
  std::mutex mutex;
  std::uint64_t polls = 0;
};

void poll_ravenna_engine(RavennaEngine& engine, std::uint64_t uptime_ns);

// The wall clock in whole seconds since the epoch; 0 before it.
std::uint64_t unix_seconds_now();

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
