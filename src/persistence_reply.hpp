// Awaiting a one-shot reply from an Asio coroutine: the task suspends without blocking its
// thread and resumes on its own executor when the worker answers or drops the reply.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "persistence_channel.hpp"

namespace persistence {

// The reply's value, or nothing when the sender was dropped without one.
template <class T>
boost::asio::awaitable<std::optional<T>> await_reply(OneShotReceiver<T> receiver) {
  auto initiate = [&receiver](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto work = boost::asio::make_work_guard(executor);
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    // Runs on the completing thread: hand the completion back to the task's executor.
    receiver.on_done([&receiver, shared_handler, work = std::move(work)]() mutable {
      boost::asio::post(work.get_executor(), [&receiver, shared_handler]() mutable {
        std::move (*shared_handler)(receiver.take());
      });
    });
  };
  std::optional<T> reply =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::optional<T>)>(std::move(initiate),
                                                                   boost::asio::use_awaitable);
  co_return reply;
}

}  // namespace persistence
