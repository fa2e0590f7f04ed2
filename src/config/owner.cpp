// The configuration owner. A read is one shared lock and one atomic increment of the snapshot's
// reference count; copies of the configuration are made by readers after the lock is released.
#include "config/owner.hpp"

#include <utility>

namespace config {

void ConfigOwnerWrite::replace(AppliedConfigRef next) {
  owner_->current_ = std::move(next);
}

AppliedConfigRef current_applied_config(const ConfigOwner& owner) {
  auto guard = owner.lock_.lock_shared();
  return owner.current_;
}

AppliedConfigRef try_current_applied_config(const ConfigOwner& owner) {
  auto guard = owner.lock_.try_lock_shared();
  if (!guard || owner.poisoned()) return nullptr;
  return owner.current_;
}

AppliedConfigRef replace_applied_config(ConfigOwner& owner, AppliedConfig next) {
  // Built before the lock is taken, so the writer holds it only for the exchange.
  AppliedConfigRef fresh = std::make_shared<const AppliedConfig>(std::move(next));
  auto write = owner.lock_for_replace();
  write.replace(fresh);
  return fresh;
}

bool applied_config_changed(const ConfigOwner& owner, const AppliedConfigRef& held) {
  return current_applied_config(owner) != held;
}

}  // namespace config
