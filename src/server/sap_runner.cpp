// The SAP discovery runner. The wall clock is read before the lock, the uptime clock while it is
// held, both anew on every tick.
#include "server/sap_runner.hpp"

#include "common/clock.hpp"

namespace server {

std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point wall) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::unique_ptr<DiscoveryRunner> SapRunner::start(boost::asio::io_context& io,
                                                  sap::SharedSapState sap,
                                                  common::SharedStopFlag stop,
                                                  SapRunnerClocks clocks) {
  auto poll = [sap = std::move(sap), clocks = std::move(clocks)] {
    const std::uint64_t unix_seconds =
        whole_unix_seconds(clocks.wall ? clocks.wall() : std::chrono::system_clock::now());
    auto locked = sap->lock();
    if (!locked) return false;
    const std::uint64_t now = clocks.uptime_ns ? clocks.uptime_ns() : common::uptime_raw_now_ns();
    sap::poll_announcements(**locked, now, unix_seconds);
    return true;
  };
  return DiscoveryRunner::start(io, std::move(stop), std::move(poll));
}

}  // namespace server
