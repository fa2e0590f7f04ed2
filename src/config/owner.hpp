// The configuration owner: the applied editable configuration published as one immutable,
// reference-counted snapshot behind a writer-preferring reader-writer lock. The persistence worker
// is the only writer; any thread or task may read. The lock is held only for the instant of taking
// or exchanging a reference, never while a reader works on the configuration, and a reader never
// takes the configuration commit gate while it holds this lock.
#pragma once

#include <cstdint>
#include <memory>

#include "common/rwlock.hpp"
#include "config/document.hpp"

namespace config {

// Never changed after publication; a change of configuration is always a new record. The same
// three members as the durable configuration record the state store returns at start-up.
struct AppliedConfig {
  EditableConfig config;
  std::uint64_t revision = 0;        // 1 for the first stored document
  std::uint64_t audit_sequence = 0;  // 0 for the first stored document
};

using AppliedConfigRef = std::shared_ptr<const AppliedConfig>;

class ConfigOwner;

// The exclusive side of the owner, held by the persistence worker for one exchange.
class ConfigOwnerWrite {
 public:
  // Releases the old reference (freeing the old record when nobody else holds it) and stores
  // `next`, which must be the revision the state store has just committed.
  void replace(AppliedConfigRef next);

 private:
  friend class ConfigOwner;
  ConfigOwnerWrite(ConfigOwner& owner, common::ExclusiveRwGuard guard)
      : owner_(&owner), guard_(std::move(guard)) {}

  ConfigOwner* owner_;
  common::ExclusiveRwGuard guard_;
};

class ConfigOwner {
 public:
  ConfigOwner() = default;
  ConfigOwner(const ConfigOwner&) = delete;
  ConfigOwner& operator=(const ConfigOwner&) = delete;

  // Waits for the readers holding the lock now; new readers wait behind it. A failure that
  // leaves the guard's scope by an exception poisons the owner.
  ConfigOwnerWrite lock_for_replace() { return ConfigOwnerWrite(*this, lock_.lock_exclusive()); }

  bool poisoned() const { return lock_.poisoned(); }

 private:
  friend class ConfigOwnerWrite;
  friend AppliedConfigRef current_applied_config(const ConfigOwner& owner);
  friend AppliedConfigRef try_current_applied_config(const ConfigOwner& owner);

  mutable common::WriterPreferringRwLock lock_;
  AppliedConfigRef current_;  // empty until the first publication
};

// The blocking read: waits while a writer holds or awaits the lock, then takes a new reference to
// the current snapshot. Null before the first publication. A poisoned owner is read as sound.
AppliedConfigRef current_applied_config(const ConfigOwner& owner);

// The non-blocking read: null when a writer holds or awaits the lock, when the owner is poisoned
// or before the first publication; the caller reports null in its own words (for example
// "long PCM configuration owner unavailable").
AppliedConfigRef try_current_applied_config(const ConfigOwner& owner);

// The persistence worker's publication after a committed configuration: builds the record, takes
// the exclusive lock only to exchange the reference, and gives the new reference back.
AppliedConfigRef replace_applied_config(ConfigOwner& owner, AppliedConfig next);

// True when `held` is no longer the current snapshot: a different record means the configuration
// changed, even when its contents are equal. Uses the blocking read.
bool applied_config_changed(const ConfigOwner& owner, const AppliedConfigRef& held);

}  // namespace config
