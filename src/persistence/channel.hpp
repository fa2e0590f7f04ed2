// The message channels between the persistence worker and its clients: a bounded channel
// whose sends never wait (a full channel refuses and hands the message back) and a one-shot
// reply that tells a value from a sender dropped without one. Both ends may live on different
// threads; the state between them is behind one short mutex and no callback runs under it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace persistence {

// ---------------------------------------------------------------------------------------
// Bounded channel

enum class SendFailure : std::uint8_t { Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::deque<T> queue;  // at most `capacity` messages
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

// A failed send gives its message back, so the caller can still answer it.
template <class T>
struct SendError {
  SendFailure failure;
  T message;
};

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) *this = ChannelSender(other);
    return *this;
  }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Queues the message unless the channel is full or its receiver is gone.
  std::optional<SendError<T>> try_send(T message) {
    if (!state_) return SendError<T>{SendFailure::Closed, std::move(message)};
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return SendError<T>{SendFailure::Closed, std::move(message)};
    if (state_->queue.size() >= state_->capacity)
      return SendError<T>{SendFailure::Full, std::move(message)};
    state_->queue.push_back(std::move(message));
    return std::nullopt;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T message = std::move(state_->queue.front());
    state_->queue.pop_front();
    return message;
  }
  // Empty and no sender left: nothing can arrive any more.
  bool is_closed_and_empty() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && state_->senders == 0;
  }
  // Refuses further sends; queued messages stay for try_receive. Dropping the receiver
  // destroys what is still queued (outside the lock: their destructors may answer replies).
  void close() {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->queue);
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------
// One-shot reply

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool done = false;  // a value was sent or the sender was dropped
  bool receiver_alive = true;
  std::move_only_function<void()> on_done;  // run once, outside the mutex
};
}  // namespace detail

// The worker's end: sends exactly one value, or completes empty when dropped unused. A send
// to a receiver that went away is dropped without effect.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  // False when the receiver has gone away (the value is dropped) or it was already used.
  bool send(T value) { return finish(std::move(value)); }
  bool valid() const { return state_ != nullptr; }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    std::move_only_function<void()> wake;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->done) {
        state_->done = true;
        delivered = state_->receiver_alive && value.has_value();
        if (delivered) state_->value = std::move(value);
        wake = std::move(state_->on_done);
      }
    }
    state_.reset();
    if (wake) wake();
    return delivered;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The waiting end. take() after completion gives the value, or nothing for a dropped sender.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::move_only_function<void()> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->value.reset();
      dropped = std::move(state_->on_done);
    }
  }

  bool valid() const { return state_ != nullptr; }
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  std::optional<T> take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }
  // Runs `callback` once when the reply completes: at once on this thread when it already has,
  // otherwise on the thread that completes it. One callback per receiver.
  void on_done(std::move_only_function<void()> callback) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->done) {
        state_->on_done = std::move(callback);
        return;
      }
    }
    callback();
  }
  // Blocks the calling thread; for threads, never for tasks on the event loop.
  std::optional<T> wait() {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    on_done([&] {
      std::lock_guard lock(m);
      fired = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return fired; });
    return take();
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace persistence
