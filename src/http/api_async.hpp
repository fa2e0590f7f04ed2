// The asynchronous side of the operator HTTP layer, for handler and task code that runs as
// coroutines on the server's one io_context: deferred answers, streamed bodies, replies from the
// owners that carry out changes, and waits on change signals. This is the HTTP layer's one header
// that includes Asio; include it only from .cpp files.
//
// A request over its time budget abandons only its wait: the handler's coroutine is cancelled at
// its next suspension, while work already handed to an owner (through an OwnerReply) runs to its
// end and its reply is dropped. Changes are therefore always handed to their owner, never done
// step by step inside the handler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/api.hpp"
#include "http/status_signal.hpp"

namespace http {

template <class T>
using Task = boost::asio::awaitable<T>;

// An answer a coroutine is still producing. The server runs it as its own task and waits for it
// within the request's time budget.
class AsyncAnswer {
 public:
  explicit AsyncAnswer(Task<Response> work) : work_(std::move(work)) {}
  Task<Response> take() { return std::move(work_); }

 private:
  Task<Response> work_;
};

// Wraps a coroutine's answer as a handler's reply.
Reply defer(Task<Response> work);

// ---------------------------------------------------------------------------------------
// Streamed bodies

// Where a stream's producer writes. Each write is sent as one piece (one chunk on HTTP/1.1).
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // False once the client is gone; the producer should then return.
  virtual Task<bool> write(std::string_view bytes) = 0;
  virtual Task<bool> write(SharedBody bytes) = 0;
};

using StreamProducer = std::function<Task<void>(StreamWriter&)>;

class ResponseStream {
 public:
  explicit ResponseStream(StreamProducer produce) : produce_(std::move(produce)) {}
  const StreamProducer& producer() const { return produce_; }

 private:
  StreamProducer produce_;
};

// A response whose head is sent at once and whose body the producer writes while it runs. The
// request's time budget covers the head only; the stream ends when the producer returns, the
// client goes away or the server stops (the producer is then cancelled at its next wait).
Response stream_response(unsigned status, Headers headers, StreamProducer produce);

// ---------------------------------------------------------------------------------------
// Change signals

// Completes at the next wake-up of the signal, at once when one is stored. Cancellable: a
// cancelled wait leaves the list and throws operation_aborted; a wake-up already on its way when
// the cancellation comes is delivered instead.
Task<void> changed(http::SharedStatusSignal signal);

// ---------------------------------------------------------------------------------------
// Owner replies: a one-shot answer from the thread or task that carries out a change.

template <class T>
struct OwnerReplyState {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;
  http::SharedStatusSignal signal = http::make_status_signal();
};

// The owner's end. Sending, or dropping it without sending, completes the reply; both may
// happen on any thread.
template <class T>
class OwnerReplySender {
 public:
  explicit OwnerReplySender(std::shared_ptr<OwnerReplyState<T>> state) : state_(std::move(state)) {}
  OwnerReplySender(OwnerReplySender&&) noexcept = default;
  OwnerReplySender& operator=(OwnerReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OwnerReplySender(const OwnerReplySender&) = delete;
  OwnerReplySender& operator=(const OwnerReplySender&) = delete;
  ~OwnerReplySender() { close(); }

  void send(T value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->closed = true;
    }
    state_->signal->bump_and_notify();
    state_.reset();
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->signal->bump_and_notify();
    state_.reset();
  }

  std::shared_ptr<OwnerReplyState<T>> state_;
};

// The waiting end: the value, or nothing when the owner dropped its end without answering.
// Abandoning the wait (a time-out, a cancelled task) leaves the owner's work untouched.
template <class T>
class OwnerReplyReceiver {
 public:
  explicit OwnerReplyReceiver(std::shared_ptr<OwnerReplyState<T>> state)
      : state_(std::move(state)) {}

  Task<std::optional<T>> wait() {
    while (true) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->value) co_return std::move(state_->value);
        if (state_->closed) co_return std::nullopt;
      }
      co_await changed(state_->signal);
    }
  }

 private:
  std::shared_ptr<OwnerReplyState<T>> state_;
};

template <class T>
std::pair<OwnerReplySender<T>, OwnerReplyReceiver<T>> make_owner_reply() {
  auto state = std::make_shared<OwnerReplyState<T>>();
  return {OwnerReplySender<T>(state), OwnerReplyReceiver<T>(state)};
}

}  // namespace http
