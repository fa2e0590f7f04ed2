// The router's lease: a live flag with an optional parent lease and an optional monotonic
// deadline. A lease is live while its flag is set, its parent is live and its deadline has not
// passed. Routes, transports and fleet sessions hold leases; renewal and revocation take the
// lease's own mutex, so any thread may renew or test it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace router {

class RouterLease {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit RouterLease(std::optional<Instant> deadline = std::nullopt,
                       std::shared_ptr<const RouterLease> parent = nullptr);

  bool is_live(Instant now) const;
  std::optional<Instant> deadline() const;
  // Clears the flag for good.
  void revoke();

 private:
  friend bool renew_lease(RouterLease& lease, Instant deadline, Instant now);
  mutable std::mutex mutex_;
  bool live_ = true;
  std::optional<Instant> deadline_;
  std::shared_ptr<const RouterLease> parent_;
};

// Moves a live lease's deadline to `deadline`; false, and nothing changes, when the lease has
// lapsed at `now` or the new deadline is not after `now`.
bool renew_lease(RouterLease& lease, RouterLease::Instant deadline, RouterLease::Instant now);

}  // namespace router
