// The router lease. A parent is tested under its own mutex after the child's is released, so two
// leases are never locked at once.
#include "router/lease.hpp"

namespace router {

RouterLease::RouterLease(std::optional<Instant> deadline, std::shared_ptr<const RouterLease> parent)
    : deadline_(deadline), parent_(std::move(parent)) {}

bool RouterLease::is_live(Instant now) const {
  std::shared_ptr<const RouterLease> parent;
  {
    std::lock_guard lock(mutex_);
    if (!live_ || (deadline_ && now >= *deadline_)) return false;
    parent = parent_;
  }
  return !parent || parent->is_live(now);
}

std::optional<RouterLease::Instant> RouterLease::deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

void RouterLease::revoke() {
  std::lock_guard lock(mutex_);
  live_ = false;
}

bool renew_lease(RouterLease& lease, RouterLease::Instant deadline, RouterLease::Instant now) {
  if (!lease.is_live(now) || deadline <= now) return false;
  std::lock_guard lock(lease.mutex_);
  if (!lease.live_) return false;
  lease.deadline_ = deadline;
  return true;
}

}  // namespace router
