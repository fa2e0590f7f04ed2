// The server's asynchronous runtime: one io_context run by the main thread (every task of the
// server runs there) and a pool of at most two named threads for blocking work, started only when
// work arrives. Include this header only where Asio is needed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/thread.hpp"
#include "server/task.hpp"

namespace server {

// Blocking work off the runtime thread. Threads start on demand up to the limit and stay until
// shutdown; jobs run in the order posted.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { shutdown(); }

  // Queues the job; false (the job dropped) when no worker exists and none can be started.
  bool post(std::move_only_function<void()> job);
  // Runs the jobs already queued, then ends and joins every worker. Later posts are refused.
  void shutdown();

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<common::NamedThread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class ServerRuntime {
 public:
  static constexpr std::size_t kBlockingThreads = 2;

  ServerRuntime() : io_(1), blocking_(kBlockingThreads) {}

  boost::asio::io_context& io() { return io_; }
  BlockingPool& blocking() { return blocking_; }

 private:
  boost::asio::io_context io_;
  BlockingPool blocking_;
};

// Runs `fn` on a blocking worker and resumes the awaiting task on the runtime thread with its
// result; nothing when no worker could run it.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) boost::asio::awaitable<std::optional<R>> run_blocking(
    ServerRuntime& runtime, F fn) {
  auto initiate = [&runtime, fn = std::move(fn)](auto handler) mutable {
    auto work = boost::asio::make_work_guard(runtime.io());
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    const bool queued =
        runtime.blocking().post([fn = std::move(fn), shared_handler, work]() mutable {
          std::optional<R> result(fn());
          boost::asio::post(work.get_executor(),
                            [shared_handler, result = std::move(result)]() mutable {
                              std::move (*shared_handler)(std::move(result));
                            });
        });
    if (!queued) {
      boost::asio::post(work.get_executor(), [shared_handler]() mutable {
        std::move (*shared_handler)(std::optional<R>());
      });
    }
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(std::optional<R>)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace server
