// The release guards of the fleet stream and media transfer records: a record holds one as its
// last member, so that its release runs when the record is dropped and before the record's other
// members go. One guard clears a flag of the transfer state it shares (the transfer no longer
// holds what the flag claims); the other, while its record's own flag is set, raises a flag of a
// part nested in the shared state. Flags are stored with release ordering, so a thread that
// reads a changed flag (acquire) also sees everything the record did before it was dropped.
#pragma once

#include <atomic>
#include <memory>

#include "common/stop_flag.hpp"

namespace fleet {

struct TransferState {
  std::atomic<bool> flag{false};
};

struct NestedTransferPart {
  std::atomic<bool> flag{false};
};

struct NestedTransferState {
  std::shared_ptr<NestedTransferPart> part;
};

struct ClearTransferFlag {
  void operator()(std::shared_ptr<TransferState>& state) const noexcept {
    if (state) state->flag.store(false, std::memory_order_release);
  }
};

struct RaiseNestedTransferFlag {
  void operator()(std::shared_ptr<NestedTransferState>& state) const noexcept {
    if (state && state->part) state->part->flag.store(true, std::memory_order_release);
  }
};

// Stores false into the shared state's flag when released.
using TransferFlagRelease = common::ReleaseGuard<std::shared_ptr<TransferState>, ClearTransferFlag>;

// Stores true into the nested part's flag when released while armed; armed is the record's own
// flag.
using NestedTransferRelease =
    common::ReleaseGuard<std::shared_ptr<NestedTransferState>, RaiseNestedTransferFlag,
                         common::ReleaseCondition::WhileArmed>;

inline TransferFlagRelease make_transfer_flag_release(std::shared_ptr<TransferState> state) {
  return TransferFlagRelease(std::move(state), ClearTransferFlag{});
}

inline NestedTransferRelease make_nested_transfer_release(
    std::shared_ptr<NestedTransferState> state, bool own_flag) {
  NestedTransferRelease guard(std::move(state), RaiseNestedTransferFlag{});
  if (!own_flag) guard.disarm();
  return guard;
}

}  // namespace fleet
