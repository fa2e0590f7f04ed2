// The configuration commit gate over a writer-preferring POSIX rwlock: glibc's default kind
// prefers readers, which would let a steady stream of pins keep a commit waiting forever and
// let a pin succeed while a commit waits.
#include "common/commit_gate.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

namespace common {

ConfigCommitGate::ConfigCommitGate(std::optional<std::uint64_t> revision) : revision_(revision) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  // Initialisation of a process-private rwlock does not fail on Linux; if it ever did, every
  // later use would be undefined, so stop here.
  if (pthread_rwlock_init(&lock_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

ConfigCommitGate::~ConfigCommitGate() {
  pthread_rwlock_destroy(&lock_);
}

ConfigCommitWrite ConfigCommitGate::lock_for_commit() {
  return ConfigCommitWrite(*this);
}

ConfigCommitWrite::ConfigCommitWrite(ConfigCommitGate& gate)
    : gate_(&gate), exceptions_on_entry_(std::uncaught_exceptions()) {
  // Only EDEADLK (this thread holds the gate already) can fail here: a programming fault.
  if (pthread_rwlock_wrlock(&gate_->lock_) != 0) std::abort();
}

ConfigCommitWrite::ConfigCommitWrite(ConfigCommitWrite&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      exceptions_on_entry_(other.exceptions_on_entry_) {}

ConfigCommitWrite::~ConfigCommitWrite() {
  if (gate_ == nullptr) return;
  if (std::uncaught_exceptions() > exceptions_on_entry_)
    gate_->poisoned_.store(true, std::memory_order_release);
  pthread_rwlock_unlock(&gate_->lock_);
}

ConfigCommitPin::ConfigCommitPin(ConfigCommitPin&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)) {}

ConfigCommitPin& ConfigCommitPin::operator=(ConfigCommitPin&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

ConfigCommitPin::~ConfigCommitPin() {
  release();
}

void ConfigCommitPin::release() {
  if (gate_ != nullptr) pthread_rwlock_unlock(&std::exchange(gate_, nullptr)->lock_);
}

std::optional<ConfigCommitPin> pin_config_revision(ConfigCommitGate& gate,
                                                   std::uint64_t expected_revision) {
  // Fails with EBUSY while a commit holds or waits for the write side, EAGAIN at the reader
  // limit, and EDEADLK when this thread holds the write side itself.
  if (pthread_rwlock_tryrdlock(&gate.lock_) != 0) return std::nullopt;
  ConfigCommitPin pin(gate);
  if (gate.poisoned()) return std::nullopt;
  if (gate.revision_ != expected_revision) return std::nullopt;
  return pin;
}

}  // namespace common
