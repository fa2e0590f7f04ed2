// Awaiting a one-shot reply from an Asio coroutine: the task suspends without blocking its
// thread and resumes on its own executor when the worker answers or drops the reply.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "persistence/channel.hpp"

namespace persistence {

// The reply's value, or nothing when the sender was dropped without one.
template <class T>
boost::asio::awaitable<std::optional<T>> await_reply(OneShotReceiver<T> receiver) {
  auto initiate = [&receiver](auto handler) {
    // The task's executor is kept busy by a work guard that travels with the completion and is
    // released on the task's own thread. The completing thread only holds an untracked copy,
    // so nothing it drops afterwards touches an event loop that may already be gone.
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto untracked = boost::asio::prefer(work.get_executor(),
                                         boost::asio::execution::outstanding_work.untracked);
    auto pending = std::make_unique<decltype(handler)>(std::move(handler));
    receiver.on_done([&receiver, untracked, pending = std::move(pending),
                      work = std::move(work)]() mutable {
      boost::asio::post(
          untracked, [&receiver, pending = std::move(pending), work = std::move(work)]() mutable {
            work.reset();
            std::move (*pending)(receiver.take());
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
