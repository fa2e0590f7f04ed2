// Input accounting. The unwinding test is taken at release time: a block dropped by the stack
// unwinding of a failed owner pass is the one case the join must see as failed.
#include "audio_monitor/lifecycle.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace audio_monitor {

namespace {

[[noreturn]] void lifecycle_invariant_broken(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

void raise_lifecycle_count(std::atomic<std::uint64_t>& count) {
  std::uint64_t seen = count.load(std::memory_order_relaxed);
  do {
    if (seen == UINT64_MAX) lifecycle_invariant_broken("analysis lifecycle counter exhausted");
  } while (!count.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
}

AdmissionGuard::AdmissionGuard(AdmissionGuard&& other) noexcept
    : state_(std::move(other.state_)),
      accepted_(std::exchange(other.accepted_, false)),
      claimed_(std::exchange(other.claimed_, false)) {}

AdmissionGuard& AdmissionGuard::operator=(AdmissionGuard&& other) noexcept {
  if (this != &other) {
    settle_admission_guard();
    state_ = std::move(other.state_);
    accepted_ = std::exchange(other.accepted_, false);
    claimed_ = std::exchange(other.claimed_, false);
  }
  return *this;
}

void AdmissionGuard::mark_claimed() {
  if (!accepted_) lifecycle_invariant_broken("assertion failed: self.accepted");
  claimed_ = true;
}

void AdmissionGuard::settle_admission_guard() noexcept {
  if (!state_) return;
  if (accepted_) {
    if (!claimed_)
      raise_lifecycle_count(state_->discarded);
    else if (std::uncaught_exceptions() > 0)
      raise_lifecycle_count(state_->failed);
    else
      raise_lifecycle_count(state_->handled);
  }
  state_.reset();
}

void AdmissionGuard::release_admission_guard() noexcept {
  state_.reset();
  accepted_ = false;
  claimed_ = false;
}

}  // namespace audio_monitor
