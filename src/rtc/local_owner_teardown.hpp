// The end of a socket owner: every source it still holds is retired in the native engine and
// its sockets closed, the pool and its witness are checked, and the pool is released only when
// no slot is lent elsewhere. Runs on the owner thread after its loop has ended; the only other
// parties are the holders of pool leases, which is why the pool may stay lent.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/local_facade.hpp"
#include "rtc/local_owner_loop.hpp"
#include "rtc/pcm_check_worker.hpp"

namespace rtc {

inline constexpr std::string_view kOriginalPoolRetained = "original pool retained";
inline constexpr std::string_view kOriginalPoolWitnessRetained = "original pool witness retained";

// ----- checker retirement of one source on a running owner -----------------------------------

enum class CheckerRetirementClaim : std::uint8_t { Claimed, Busy, Refused };

// The owner's view of a source's checker while it retires it.
struct SourceCheckerRetirement {
  bool has_checker = false;
  bool operation_in_flight = false;
  bool idle = true;
  enum class WorkerSlot : std::uint8_t {
    Empty,
    Occupied,
    Retiring
  } worker_slot = WorkerSlot::Empty;
  std::optional<std::uint64_t> claimant;
  CheckerIdentity expected_worker{};
  bool expects_return = false;
  std::unique_ptr<CheckerWorker> returned;
};

// Claims the checker's retirement for `requester`: Claimed (also again for the same requester,
// and for a source without checker), Busy while an operation is in flight, Refused otherwise.
CheckerRetirementClaim claim_checker_retirement(SourceCheckerRetirement& checker,
                                                std::optional<std::uint64_t> requester);

// Keeps the returned worker when it is the one expected at `return_address`; otherwise gives it
// back (the caller reports "checker returned Worker identity/custody").
// Accepted: nothing comes back.
std::unique_ptr<CheckerWorker> accept_returned_checker_worker(
    SourceCheckerRetirement& checker, const CheckerIdentity& return_address,
    std::unique_ptr<CheckerWorker> worker);

// The retired form of a source whose native part is already retired: its identity and counters
// moved over, its sockets closed and its publication lane's producer end released.
RetiredOwnerSource retire_source_record(OwnerSourceSlot& slot, RetirementReport native);

// Retires every source in order, closes their sockets, then releases the pool when every slot
// is free and held by the pool alone (the witness is then "returned", otherwise "still lent").
// The event ring's producer is closed. A missing pool or witness is the error text.
std::expected<OwnerRetirement, std::string> finish_owner(IoOwner& owner);

}  // namespace rtc
