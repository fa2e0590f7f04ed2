// The receive slots of one socket owner and the loan of a received datagram. A datagram is read
// straight into a fixed slot and never moves; it is lent as a PacketLease (laid out like the
// native engine's NativeBuffer, so it crosses into the engine unchanged) and the slot is zeroed
// and freed by whoever releases the last hold. Only the owner thread claims slots; releases may
// come from any thread. Nothing here allocates, locks or calls the system beyond recvmsg and
// the clock reads once the pool is built.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_engine.h"
#include "common/clock.hpp"
#include "common/net.hpp"

namespace logger {
struct HeldPacket;
}

namespace rtc {

struct VisitTiming;

// One receive buffer. Its memory is reference counted by the pool and every lease hold, so the
// pool and the holders may be dropped in any order.
class PacketSlot {
 public:
  explicit PacketSlot(std::size_t buffer_length);
  PacketSlot(const PacketSlot&) = delete;
  PacketSlot& operator=(const PacketSlot&) = delete;

  std::uint8_t* buffer() const { return buffer_.get(); }
  std::size_t buffer_length() const { return buffer_length_; }
  bool is_busy() const { return busy_.load(std::memory_order_acquire) != 0; }
  std::size_t lease_count() const { return lease_count_.load(std::memory_order_acquire); }

 private:
  friend class PacketPool;
  friend struct PacketLease;
  friend class SlotAccess;
  void retain() { references_.fetch_add(1, std::memory_order_relaxed); }
  void drop();

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffer_length_ = 0;
  std::atomic<std::size_t> lease_count_{0};
  std::atomic<std::uint8_t> busy_{0};
  std::atomic<std::uint32_t> references_{1};
};

// The release operation stored in every lease of a pool (the engine's NativeReleaseFn).
void release_lease_fn(void* slot, std::size_t length);

// The loan of one received datagram; one hold of the slot's current lease. Move-only: a moved
// lease is zeroed at its old place. Dropping a lease that is still held releases it.
struct PacketLease {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  void* owner = nullptr;  // the PacketSlot; holds one reference
  NativeReleaseFn release = nullptr;
  std::uint64_t ingress_time = 0;  // uptime ns, right after the receive
  std::uint64_t media_time = 0;    // uptime ns, read after the ingress time

  PacketLease() = default;
  PacketLease(const PacketLease&) = delete;
  PacketLease& operator=(const PacketLease&) = delete;
  PacketLease(PacketLease&& other) noexcept { take(other); }
  PacketLease& operator=(PacketLease&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~PacketLease() { reset(); }

  bool held() const { return release != nullptr || data != nullptr; }
  // The slot, when the lease is this pool's (its release operation is release_lease_fn).
  PacketSlot* slot() const {
    return release == &release_lease_fn ? static_cast<PacketSlot*>(owner) : nullptr;
  }
  // Releases the hold now (nothing when already released).
  void reset();
  // Hands the hold to the native engine as its buffer; this lease is left empty.
  NativeBuffer into_native();
  // Takes over the engine's buffer (zeroing it there).
  static PacketLease from_native(NativeBuffer& buffer);

 private:
  void take(PacketLease& other);
};
static_assert(sizeof(PacketLease) == sizeof(NativeBuffer));
static_assert(offsetof(PacketLease, release) == offsetof(NativeBuffer, release));
static_assert(offsetof(PacketLease, media_time) == offsetof(NativeBuffer, reference_time));

// The slots of one socket owner; only that thread claims.
class PacketPool {
 public:
  PacketPool() = default;
  // Allocates every slot now; the receive path never allocates.
  PacketPool(std::size_t slot_count, std::size_t buffer_length);
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;
  PacketPool(PacketPool&& other) noexcept;
  PacketPool& operator=(PacketPool&& other) noexcept;
  ~PacketPool();

  std::size_t slot_count() const { return slots_.size(); }
  std::size_t cursor() const { return cursor_; }
  PacketSlot& slot(std::size_t index) const { return *slots_[index]; }

 private:
  friend class SlotAccess;
  void clear();
  std::vector<PacketSlot*> slots_;
  std::size_t cursor_ = 0;
};

// The outcomes of one receive attempt, in order.
enum class ReceiveKind : std::uint8_t {
  Leased,
  WouldBlock,
  Interrupted,
  NoFreeSlot,
  BadControl,
  WrongSource,
  Truncated,
  Empty,
  Failed,
};

struct ReceiveOutcome {
  ReceiveKind kind = ReceiveKind::WouldBlock;
  PacketLease lease;              // with Leased
  int os_error = 0;               // with Failed from the receive call
  const char* failure = nullptr;  // with Failed from a clock or the lease check
  std::string message() const;    // the failure's text (allocates; not for the packet path)
};

// Fixed sentences of a failed receive.
inline constexpr const char* kIngressClock = "ingress clock";
inline constexpr const char* kMediaIngressClock = "media ingress clock";
inline constexpr const char* kMediaClockOverflow = "media clock overflow";
inline constexpr const char* kInvalidLeaseExtent = "invalid packet lease extent/clock";

// Claims a slot and receives at most one datagram into it without blocking. The socket record
// is the media socket of one leg: its bound address and interface are the expected packet
// information; with leg_flag bit 0 the sender must be leg_word (network byte order). Runs only
// on the pool's owner thread; the timing record, when given, gets the claim and receive times.
ReceiveOutcome receive_into_pool(const common::MediaSocket& socket, PacketPool& pool,
                                 VisitTiming* timing = nullptr,
                                 common::ClockSource& clock = common::system_clock_source());

// The claim that starts a receive: the first free slot in ring order from the cursor (marked
// busy, with one more reference for the claim), or nothing with the cursor unchanged.
PacketSlot* claim_slot(PacketPool& pool);

// Frees a claimed slot that holds no lease: zeroes the first dirty_extent bytes, clears busy and
// drops the claim's reference.
void free_claimed_slot(PacketSlot& slot, std::size_t dirty_extent);

// The last step of a successful receive: the lease of a claimed slot (the claim's reference
// moves into it), or nothing when the datagram is longer than the buffer or a time is 0 (the
// caller then frees the slot).
std::optional<PacketLease> make_lease(PacketSlot& slot, std::size_t dirty_extent,
                                      std::size_t length, std::uint64_t ingress_time,
                                      std::uint64_t media_time);

// The release of one hold: the last one zeroes the first `length` bytes and frees the slot.
// A release without a hold, or a length beyond the buffer, stops the process.
void release_lease(PacketSlot& slot, std::size_t length);

// A second hold of a lease that has exactly one (compare-exchange from 1 to 2); nothing
// otherwise. The copy carries its own slot reference.
std::optional<PacketLease> take_second_hold(const PacketLease& lease);

// [offset, offset + count) of a leased datagram; nothing when it overflows or passes the lease
// length. A lease length beyond the slot's buffer stops the process.
const std::uint8_t* lease_extent(const PacketSlot& slot, std::size_t lease_length,
                                 std::size_t offset, std::size_t count);

// True when the recorder's held packet still names exactly this slot, data, length and buffer
// and these two clock readings, the calling thread is its holder and the packet is alive; the
// detached path treats false as stale.
bool lease_is_current(const logger::HeldPacket& held, const PacketSlot* slot,
                      const std::uint8_t* data, std::size_t length, const std::uint8_t* buffer,
                      std::uint64_t ingress_time, std::uint64_t media_time,
                      common::ClockSource& clock = common::system_clock_source());

// True when at least one slot is free.
bool pool_has_free_slot(const PacketPool& pool, VisitTiming* timing = nullptr);

// A 4-byte socket option; the system error otherwise.
common::IoResult<void> set_socket_option_int(int fd, int level, int option, int value);

// Stops the process with the invariant's text: nothing can be trusted past this point.
[[noreturn]] void invariant_breach(const char* text);

}  // namespace rtc
