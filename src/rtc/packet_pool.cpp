// Packet pool: claim by compare-exchange of the busy flag, receive with MSG_DONTWAIT into the
// claimed slot, and free by a release store after zeroing whatever the kernel may have written.
// The lease count is the number of holders; its last decrement is fenced before the bytes are
// zeroed, so no datagram's bytes survive into the next one.
#include "rtc/packet_pool.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "logger/local_packet_detached.hpp"
#include "rtc/owner_timing.hpp"

namespace rtc {

namespace {

constexpr const char* kReleaseWithoutHold = "packet lease released without a hold";
constexpr const char* kReleaseBeyondBuffer = "packet lease release beyond its buffer";
constexpr const char* kLeaseBeyondBuffer = "packet lease length beyond its buffer";

constexpr std::size_t kPoolControlBytes = 128;

// One clock reading in nanoseconds with every step checked: 1 invalid, 2 overflow.
int checked_reading(common::ClockSource& clock, common::ClockId id, std::uint64_t& out) {
  timespec ts{};
  if (clock.read(id, &ts) != 0 || ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1'000'000'000)
    return 1;
  const auto seconds = static_cast<std::uint64_t>(ts.tv_sec);
  if (seconds > (UINT64_MAX - static_cast<std::uint64_t>(ts.tv_nsec)) / 1'000'000'000u) return 2;
  out = seconds * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  return 0;
}

}  // namespace

// Friend access to the slot's private state for the pool's own operations.
class SlotAccess {
 public:
  static std::atomic<std::uint8_t>& busy(PacketSlot& s) { return s.busy_; }
  static std::atomic<std::size_t>& lease_count(PacketSlot& s) { return s.lease_count_; }
  static void retain(PacketSlot& s) { s.retain(); }
  static void drop(PacketSlot& s) { s.drop(); }
  static std::size_t& cursor(PacketPool& p) { return p.cursor_; }

  // Frees a claimed slot that holds no lease: zero what may have been written, then free.
  static void free_claimed(PacketSlot& s, std::size_t dirty_extent) {
    if (dirty_extent != 0) std::memset(s.buffer(), 0, dirty_extent);
    s.busy_.store(0, std::memory_order_release);
    s.drop();
  }
};

void invariant_breach(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

PacketSlot::PacketSlot(std::size_t buffer_length)
    : buffer_(new std::uint8_t[buffer_length == 0 ? 1 : buffer_length]()),
      buffer_length_(buffer_length) {}

void PacketSlot::drop() {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void release_lease_fn(void* slot, std::size_t length) {
  release_lease(*static_cast<PacketSlot*>(slot), length);
}

void PacketLease::take(PacketLease& other) {
  data = std::exchange(other.data, nullptr);
  length = std::exchange(other.length, 0);
  owner = std::exchange(other.owner, nullptr);
  release = std::exchange(other.release, nullptr);
  ingress_time = std::exchange(other.ingress_time, 0);
  media_time = std::exchange(other.media_time, 0);
}

void PacketLease::reset() {
  if (!held()) return;
  NativeBuffer buffer = into_native();
  native_c_release_buffer(&buffer);
}

NativeBuffer PacketLease::into_native() {
  NativeBuffer b{};
  b.data = std::exchange(data, nullptr);
  b.length = std::exchange(length, 0);
  b.owner = std::exchange(owner, nullptr);
  b.release = std::exchange(release, nullptr);
  b.arrival_time = std::exchange(ingress_time, 0);
  b.reference_time = std::exchange(media_time, 0);
  return b;
}

PacketLease PacketLease::from_native(NativeBuffer& buffer) {
  PacketLease l;
  l.data = std::exchange(buffer.data, nullptr);
  l.length = std::exchange(buffer.length, 0);
  l.owner = std::exchange(buffer.owner, nullptr);
  l.release = std::exchange(buffer.release, nullptr);
  l.ingress_time = std::exchange(buffer.arrival_time, 0);
  l.media_time = std::exchange(buffer.reference_time, 0);
  return l;
}

PacketPool::PacketPool(std::size_t slot_count, std::size_t buffer_length) {
  slots_.reserve(slot_count);
  for (std::size_t i = 0; i < slot_count; ++i) slots_.push_back(new PacketSlot(buffer_length));
}

PacketPool::PacketPool(PacketPool&& other) noexcept
    : slots_(std::move(other.slots_)), cursor_(std::exchange(other.cursor_, 0)) {
  other.slots_.clear();
}

PacketPool& PacketPool::operator=(PacketPool&& other) noexcept {
  if (this != &other) {
    clear();
    slots_ = std::move(other.slots_);
    other.slots_.clear();
    cursor_ = std::exchange(other.cursor_, 0);
  }
  return *this;
}

PacketPool::~PacketPool() {
  clear();
}

void PacketPool::clear() {
  for (PacketSlot* s : slots_) s->drop();
  slots_.clear();
  cursor_ = 0;
}

std::string ReceiveOutcome::message() const {
  if (failure != nullptr) return failure;
  if (os_error != 0) return common::IoError::from_errno(os_error).message();
  return {};
}

PacketSlot* claim_slot(PacketPool& pool) {
  const std::size_t count = pool.slot_count();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t index = (SlotAccess::cursor(pool) + i) % count;
    std::uint8_t idle = 0;
    if (SlotAccess::busy(pool.slot(index))
            .compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
      SlotAccess::cursor(pool) = (index + 1) % count;
      SlotAccess::retain(pool.slot(index));
      return &pool.slot(index);
    }
  }
  return nullptr;
}

void free_claimed_slot(PacketSlot& slot, std::size_t dirty_extent) {
  SlotAccess::free_claimed(slot, dirty_extent);
}

std::optional<PacketLease> make_lease(PacketSlot& slot, std::size_t dirty_extent,
                                      std::size_t length, std::uint64_t ingress_time,
                                      std::uint64_t media_time) {
  if (length > slot.buffer_length() || ingress_time == 0 || media_time == 0) return std::nullopt;
  if (dirty_extent > length) std::memset(slot.buffer() + length, 0, dirty_extent - length);
  SlotAccess::lease_count(slot).store(1, std::memory_order_release);
  PacketLease lease;
  lease.data = slot.buffer();
  lease.length = length;
  lease.owner = &slot;  // the claim's reference moves into the lease
  lease.release = &release_lease_fn;
  lease.ingress_time = ingress_time;
  lease.media_time = media_time;
  return lease;
}

void release_lease(PacketSlot& slot, std::size_t length) {
  const std::size_t before = SlotAccess::lease_count(slot).fetch_sub(1, std::memory_order_release);
  if (before == 0) invariant_breach(kReleaseWithoutHold);
  if (before > 1) {
    SlotAccess::drop(slot);
    return;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  if (length > slot.buffer_length()) invariant_breach(kReleaseBeyondBuffer);
  std::memset(slot.buffer(), 0, length);
  SlotAccess::busy(slot).store(0, std::memory_order_release);
  SlotAccess::drop(slot);
}

std::optional<PacketLease> take_second_hold(const PacketLease& lease) {
  PacketSlot* slot = lease.slot();
  if (slot == nullptr) return std::nullopt;
  std::size_t expected = 1;
  if (!SlotAccess::lease_count(*slot).compare_exchange_strong(expected, 2,
                                                              std::memory_order_acq_rel))
    return std::nullopt;
  SlotAccess::retain(*slot);
  PacketLease copy;
  copy.data = lease.data;
  copy.length = lease.length;
  copy.owner = lease.owner;
  copy.release = lease.release;
  copy.ingress_time = lease.ingress_time;
  copy.media_time = lease.media_time;
  return copy;
}

const std::uint8_t* lease_extent(const PacketSlot& slot, std::size_t lease_length,
                                 std::size_t offset, std::size_t count) {
  if (lease_length > slot.buffer_length()) invariant_breach(kLeaseBeyondBuffer);
  if (offset > SIZE_MAX - count || offset + count > lease_length) return nullptr;
  return slot.buffer() + offset;
}

bool lease_is_current(const logger::HeldPacket& held, const PacketSlot* slot,
                      const std::uint8_t* data, std::size_t length, const std::uint8_t* buffer,
                      std::uint64_t ingress_time, std::uint64_t media_time,
                      common::ClockSource& clock) {
  if (held.slot != slot || held.data != data || held.length != length || held.buffer != buffer ||
      held.ingress_time != ingress_time || held.media_time != media_time)
    return false;
  if (held.holder != std::this_thread::get_id()) return false;
  return logger::held_packet_alive(held, clock);
}

bool pool_has_free_slot(const PacketPool& pool, VisitTiming* timing) {
  const std::uint64_t start = timing != nullptr ? stopwatch_now_ns() : 0;
  bool free = false;
  for (std::size_t i = 0; i < pool.slot_count() && !free; ++i) free = !pool.slot(i).is_busy();
  if (timing != nullptr) add_elapsed(timing->free_slot_probe, start);
  return free;
}

common::IoResult<void> set_socket_option_int(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0)
    return common::io_failure(common::IoError::last_os_error());
  return {};
}

ReceiveOutcome receive_into_pool(const common::MediaSocket& socket, PacketPool& pool,
                                 VisitTiming* timing, common::ClockSource& clock) {
  ReceiveOutcome out;
  std::uint64_t mark = timing != nullptr ? stopwatch_now_ns() : 0;
  PacketSlot* slot = claim_slot(pool);
  if (timing != nullptr) add_elapsed(timing->claim, mark);
  if (slot == nullptr) {
    out.kind = ReceiveKind::NoFreeSlot;
    return out;
  }

  // Until the kernel has answered, any byte may have been written.
  std::size_t dirty = slot->buffer_length();
  sockaddr_in sender{};
  iovec data{slot->buffer(), slot->buffer_length()};
  alignas(cmsghdr) unsigned char control[kPoolControlBytes];
  std::memset(control, 0, sizeof control);
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  mark = timing != nullptr ? stopwatch_now_ns() : 0;
  const ssize_t received = ::recvmsg(socket.socket.get(), &message, MSG_DONTWAIT);
  const int err = received < 0 ? errno : 0;
  if (timing != nullptr) add_elapsed(timing->receive, mark);

  const auto finish = [&](ReceiveKind kind, std::size_t extent) {
    SlotAccess::free_claimed(*slot, extent);
    out.kind = kind;
    return std::move(out);
  };
  if (received < 0) {
    if (err == EAGAIN || err == EWOULDBLOCK) return finish(ReceiveKind::WouldBlock, 0);
    if (err == EINTR) return finish(ReceiveKind::Interrupted, 0);
    out.os_error = err;
    return finish(ReceiveKind::Failed, dirty);
  }
  const auto length = static_cast<std::size_t>(received);
  dirty = std::min(dirty, length);
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
    return finish(ReceiveKind::Truncated, dirty);

  if (message.msg_controllen > sizeof control) message.msg_controllen = sizeof control;
  const auto info = common::read_packet_info(message, common::ControlTail::Refused);
  if (!info || socket.interface_index == 0 || info->destination != socket.address ||
      info->interface_index != socket.interface_index)
    return finish(ReceiveKind::BadControl, dirty);
  if ((socket.leg_flag & 1) != 0 &&
      (message.msg_namelen < sizeof sender || sender.sin_family != AF_INET ||
       sender.sin_addr.s_addr != socket.leg_word))
    return finish(ReceiveKind::WrongSource, dirty);
  if (length == 0) return finish(ReceiveKind::Empty, dirty);

  std::uint64_t ingress = 0, monotonic = 0;
  if (checked_reading(clock, common::ClockId::Uptime, ingress) != 0 ||
      checked_reading(clock, common::ClockId::Monotonic, monotonic) != 0) {
    out.failure = kIngressClock;
    return finish(ReceiveKind::Failed, dirty);
  }
  std::uint64_t media = 0;
  if (const int rc = checked_reading(clock, common::ClockId::Uptime, media); rc != 0) {
    out.failure = rc == 1 ? kMediaIngressClock : kMediaClockOverflow;
    return finish(ReceiveKind::Failed, dirty);
  }
  auto lease = make_lease(*slot, dirty, length, ingress, media);
  if (!lease) {
    out.failure = kInvalidLeaseExtent;
    return finish(ReceiveKind::Failed, dirty);
  }
  out.kind = ReceiveKind::Leased;
  out.lease = std::move(*lease);
  return out;
}

}  // namespace rtc
