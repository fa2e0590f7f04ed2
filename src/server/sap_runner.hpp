// The SAP discovery runner: a task on the server's io_context that ticks every 50 ms (the first
// tick at once, missed ticks skipped) and at each tick, unless the service stop flag is raised,
// takes the SAP state's lock for one poll. It never waits for the network while it holds the
// lock. A poisoned lock ends it. The handle cancels it at the stop; only the runtime thread may
// use the handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/stop_flag.hpp"
#include "sap/listener.hpp"

namespace boost::asio {
class io_context;
}

namespace server {

inline constexpr std::chrono::milliseconds kSapRunnerPeriod{50};

// Where the runner reads its clocks; empty members read the host's.
struct SapRunnerClocks {
  std::function<std::uint64_t()> uptime_ns;
  std::function<std::chrono::system_clock::time_point()> wall;
};

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point wall);

class SapRunner {
 public:
  // Spawns the runner on `io`; its first poll runs at the first turn of the io_context.
  static std::unique_ptr<SapRunner> start(boost::asio::io_context& io, sap::SharedSapState sap,
                                          common::SharedStopFlag stop, SapRunnerClocks clocks = {});
  ~SapRunner();
  SapRunner(const SapRunner&) = delete;
  SapRunner& operator=(const SapRunner&) = delete;

  // Ends the task at its next wait, whether or not the stop flag was seen.
  void cancel();
  // True once the task has ended.
  bool finished() const;
  // Polls made so far.
  std::uint64_t polls() const;

  struct Shared;

 private:
  explicit SapRunner(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace server
