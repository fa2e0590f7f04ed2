// The single-producer single-consumer ring between two fixed threads of the packet path: a fixed
// number of slots, built once, then no allocation, no lock and no read-modify-write on the packet
// path. Exactly one thread pushes and exactly one pops for the ring's whole life; the handles
// cannot be copied, and dropping one closes its side. Counters only grow: the record with
// sequence k lives in slot k mod capacity, and reaching the largest counter is an error.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace rtc {

inline constexpr std::uint64_t kSpscMaxCapacity = 4'294'967'295ULL;

// Why a push was refused, tested in this order.
enum class SpscPushError : std::uint8_t { Closed, CounterExhausted, Full };

// A refused push gives its record back untouched.
template <class T>
struct SpscPushRefused {
  SpscPushError kind;
  T record;
};

enum class SpscPopKind : std::uint8_t { Item, Empty, Closed };

template <class T>
struct SpscPopped {
  SpscPopKind kind = SpscPopKind::Empty;
  std::optional<T> item;  // set only with Item
};

// What a producer sees of its ring: capacity, both counters (the consumer's read with acquire)
// and whether the consumer is still there.
struct SpscProducerFill {
  std::uint64_t capacity = 0;
  std::uint64_t produced = 0;
  std::uint64_t consumed = 0;
  bool consumer_open = false;
};

template <class T>
class SpscProducer;
template <class T>
class SpscConsumer;

namespace spsc_detail {

// Fixed sentences of ring construction (the callers pass them on as their own error).
inline constexpr const char* kInvalidCapacity = "invalid SPSC capacity";
inline constexpr const char* kAllocationFailed = "SPSC allocation failed";

// The block both handles share. The slot storage is an anonymous mapping reserved without
// commitment, so a ring of any accepted capacity costs only the pages its slots touch.
template <class T>
struct Shared {
  T* slots = nullptr;
  std::size_t mapped_bytes = 0;
  std::uint64_t capacity = 0;
  std::atomic<std::uint64_t> consumer_counter{0};
  std::atomic<std::uint64_t> producer_counter{0};
  std::atomic<std::uint8_t> producer_open{1};
  std::atomic<std::uint8_t> consumer_open{1};
  std::atomic<std::uint32_t> references{2};

  ~Shared() {
    // Records still queued are destroyed oldest first, then the storage goes.
    const std::uint64_t end = producer_counter.load(std::memory_order_relaxed);
    for (std::uint64_t k = consumer_counter.load(std::memory_order_relaxed); k != end; ++k)
      std::destroy_at(slots + (k % capacity));
    if (slots != nullptr) ::munmap(slots, mapped_bytes);
  }

  // The last of the two handles deletes the block. The decrement is acquire-release rather than a
  // release with a separate acquire fence: the same order, in a form ThreadSanitizer can see.
  void release() {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

}  // namespace spsc_detail

template <class T>
class SpscProducer {
 public:
  SpscProducer() = default;
  SpscProducer(const SpscProducer&) = delete;
  SpscProducer& operator=(const SpscProducer&) = delete;
  SpscProducer(SpscProducer&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  SpscProducer& operator=(SpscProducer&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::exchange(other.shared_, nullptr);
    }
    return *this;
  }
  ~SpscProducer() { close(); }

  // Moves the record into the next slot, or gives it back with the reason.
  std::expected<void, SpscPushRefused<T>> try_push(T record) {
    auto& s = *shared_;
    if (s.consumer_open.load(std::memory_order_acquire) == 0)
      return std::unexpected(SpscPushRefused<T>{SpscPushError::Closed, std::move(record)});
    const std::uint64_t p = s.producer_counter.load(std::memory_order_relaxed);
    if (p == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(
          SpscPushRefused<T>{SpscPushError::CounterExhausted, std::move(record)});
    const std::uint64_t c = s.consumer_counter.load(std::memory_order_acquire);
    if (p - c >= s.capacity)
      return std::unexpected(SpscPushRefused<T>{SpscPushError::Full, std::move(record)});
    std::construct_at(s.slots + (p % s.capacity), std::move(record));
    s.producer_counter.store(p + 1, std::memory_order_release);
    return {};
  }

  bool is_open() const { return shared_ != nullptr; }

  // The producer's view of the ring for room tests that must not push.
  SpscProducerFill fill() const {
    if (shared_ == nullptr) return {};
    const auto& s = *shared_;
    return SpscProducerFill{s.capacity, s.producer_counter.load(std::memory_order_relaxed),
                            s.consumer_counter.load(std::memory_order_acquire),
                            s.consumer_open.load(std::memory_order_acquire) == 1};
  }

 private:
  friend struct SpscRing;
  explicit SpscProducer(spsc_detail::Shared<T>* shared) : shared_(shared) {}
  void close() {
    if (shared_ == nullptr) return;
    shared_->producer_open.store(0, std::memory_order_release);
    std::exchange(shared_, nullptr)->release();
  }
  spsc_detail::Shared<T>* shared_ = nullptr;
};

template <class T>
class SpscConsumer {
 public:
  SpscConsumer() = default;
  SpscConsumer(const SpscConsumer&) = delete;
  SpscConsumer& operator=(const SpscConsumer&) = delete;
  SpscConsumer(SpscConsumer&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  SpscConsumer& operator=(SpscConsumer&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::exchange(other.shared_, nullptr);
    }
    return *this;
  }
  ~SpscConsumer() { close(); }

  // The oldest record; Empty while the producer may still push; Closed once it is gone and
  // every record it pushed has been taken.
  SpscPopped<T> try_pop() {
    auto& s = *shared_;
    const std::uint64_t c = s.consumer_counter.load(std::memory_order_relaxed);
    std::uint64_t p = s.producer_counter.load(std::memory_order_acquire);
    if (c == p) {
      if (s.producer_open.load(std::memory_order_acquire) == 1) return {SpscPopKind::Empty, {}};
      // The producer may have pushed its last records just before it went away.
      p = s.producer_counter.load(std::memory_order_acquire);
      if (p == c) return {SpscPopKind::Closed, {}};
    }
    T* slot = s.slots + (c % s.capacity);
    SpscPopped<T> out{SpscPopKind::Item, std::optional<T>(std::move(*slot))};
    std::destroy_at(slot);
    s.consumer_counter.store(c + 1, std::memory_order_release);
    return out;
  }

  bool is_open() const { return shared_ != nullptr; }

 private:
  friend struct SpscRing;
  explicit SpscConsumer(spsc_detail::Shared<T>* shared) : shared_(shared) {}
  void close() {
    if (shared_ == nullptr) return;
    shared_->consumer_open.store(0, std::memory_order_release);
    std::exchange(shared_, nullptr)->release();
  }
  spsc_detail::Shared<T>* shared_ = nullptr;
};

template <class T>
struct SpscPair {
  SpscProducer<T> producer;
  SpscConsumer<T> consumer;
};

struct SpscRing {
  // A ring of `capacity` slots (1 to 4,294,967,295). Both counters start at `first_sequence`
  // (0 for every ring of the program; tests start them far along to cross wraps and the end).
  template <class T>
  static std::expected<SpscPair<T>, std::string> with_capacity(std::uint64_t capacity,
                                                               std::uint64_t first_sequence = 0) {
    if (capacity == 0 || capacity > kSpscMaxCapacity)
      return std::unexpected(std::string(spsc_detail::kInvalidCapacity));
    static_assert(alignof(T) <= 4096, "slots are page aligned");
    const std::size_t bytes = static_cast<std::size_t>(capacity) * sizeof(T);
    void* storage = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (storage == MAP_FAILED) return std::unexpected(std::string(spsc_detail::kAllocationFailed));
    auto* shared = new spsc_detail::Shared<T>();
    shared->slots = static_cast<T*>(storage);
    shared->mapped_bytes = bytes;
    shared->capacity = capacity;
    shared->consumer_counter.store(first_sequence, std::memory_order_relaxed);
    shared->producer_counter.store(first_sequence, std::memory_order_relaxed);
    return SpscPair<T>{SpscProducer<T>(shared), SpscConsumer<T>(shared)};
  }
};

}  // namespace rtc
