// Deferred answers, streamed responses and the coroutine wait on a change signal. A wake-up from
// another thread is handed to the waiting task by posting its completion to the task's
// io_context with an allocator over a buffer inside the waiter, so a bump on a real-time thread
// allocates nothing.
#include "http/api_async.hpp"

#include <cstddef>
#include <new>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

namespace asio = boost::asio;

Reply defer(Task<Response> work) {
  return Reply(std::make_shared<AsyncAnswer>(std::move(work)));
}

Response stream_response(unsigned status, Headers headers, StreamProducer produce) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.stream = std::make_shared<ResponseStream>(std::move(produce));
  return r;
}

namespace {

// Room for one posted completion operation, which holds a single pointer.
constexpr std::size_t kWakeArenaBytes = 256;

// Hands out the waiter's buffer once; anything else (never expected) comes from the heap.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  explicit ArenaAllocator(unsigned char* arena) noexcept : arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (sizeof(T) * n <= kWakeArenaBytes && alignof(T) <= alignof(std::max_align_t))
      return reinterpret_cast<T*>(arena_);
    return static_cast<T*>(::operator new(sizeof(T) * n));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (reinterpret_cast<unsigned char*>(p) != arena_) ::operator delete(p);
  }
  unsigned char* arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  unsigned char* arena_;
};

using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

struct AsyncWaiter : http::StatusSignal::Waiter {
  // The handler is built in place: any_completion_handler's move assignment in this Boost
  // release wraps the handler in itself without end, so it is never assigned.
  explicit AsyncWaiter(WaitHandler h) : handler(std::move(h)) {}

  http::SharedStatusSignal signal;
  std::optional<asio::io_context::executor_type> io_executor;
  asio::any_io_executor executor;
  WaitHandler handler;
  alignas(std::max_align_t) unsigned char arena[kWakeArenaBytes];
};

// Runs on the waiting task's thread: the waiter is off the list, so it is ours to free.
void complete(AsyncWaiter* waiter, boost::system::error_code ec) {
  WaitHandler handler = std::move(waiter->handler);
  asio::get_associated_cancellation_slot(handler).clear();
  delete waiter;
  std::move(handler)(ec);
}

void wake_waiter(http::StatusSignal::Waiter& base) noexcept {
  auto* waiter = static_cast<AsyncWaiter*>(&base);
  auto deliver = [waiter] { complete(waiter, {}); };
  if (waiter->io_executor) {
    asio::post(*waiter->io_executor,
               asio::bind_allocator(ArenaAllocator<void>(waiter->arena), std::move(deliver)));
  } else {
    asio::post(waiter->executor, std::move(deliver));
  }
}

struct InitiateChanged {
  http::SharedStatusSignal signal;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto executor = asio::get_associated_executor(handler);
    auto* waiter = new AsyncWaiter(WaitHandler(std::forward<Handler>(handler)));
    waiter->wake = &wake_waiter;
    waiter->signal = signal;
    waiter->executor = executor;
    if (const auto* io = waiter->executor.target<asio::io_context::executor_type>())
      waiter->io_executor = *io;
    if (signal->take_or_enqueue(*waiter)) {
      asio::post(executor, [waiter] { complete(waiter, {}); });
      return;
    }
    // The wrapped handler carries its own cancellation state: its slot is the one to use.
    auto slot = asio::get_associated_cancellation_slot(waiter->handler);
    if (slot.is_connected()) {
      slot.assign([waiter](asio::cancellation_type) {
        // Still queued: the wait ends here. Otherwise a wake-up is already on its way.
        if (waiter->signal->cancel(*waiter)) {
          asio::post(waiter->executor,
                     [waiter] { complete(waiter, asio::error::operation_aborted); });
        }
      });
    }
  }
};

}  // namespace

Task<void> changed(http::SharedStatusSignal signal) {
  // A named initiation: g++ 12 destroys a braced temporary inside a co_await expression twice.
  InitiateChanged initiation{std::move(signal)};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiation, asio::use_awaitable);
}

}  // namespace http
