// The end of a socket owner: every source it still holds is retired in the native engine and
// its sockets closed, the pool and its witness are checked, and the pool is released only when
// no slot is lent elsewhere. Runs on the owner thread after its loop has ended; the only other
// parties are the holders of pool leases, which is why the pool may stay lent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "rtc/local_facade.hpp"
#include "rtc/local_owner_loop.hpp"

namespace rtc {

inline constexpr std::string_view kOriginalPoolRetained = "original pool retained";
inline constexpr std::string_view kOriginalPoolWitnessRetained = "original pool witness retained";

// Retires every source in order, closes their sockets, then releases the pool when every slot
// is free and held by the pool alone (the witness is then "returned", otherwise "still lent").
// The event ring's producer is closed. A missing pool or witness is the error text.
std::expected<OwnerRetirement, std::string> finish_owner(IoOwner& owner);

}  // namespace rtc
