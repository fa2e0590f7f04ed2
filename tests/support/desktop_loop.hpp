// A main thread for the desktop app's tests: work posted from any thread waits in a queue until
// the test runs it, and delayed work runs once its real delay has passed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "desktop/supervisor.hpp"

namespace desktop_test {

class TestMainQueue final : public desktop::MainQueue {
 public:
  void post(std::move_only_function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(work));
    }
    wake_.notify_all();
  }
  void post_after(std::chrono::milliseconds delay, std::move_only_function<void()> work) override {
    std::lock_guard lock(mutex_);
    timers_.push_back({std::chrono::steady_clock::now() + delay, std::move(work)});
  }

  // Runs posted work (and timers that are due) until `done` holds or `limit` passes; true when
  // `done` held.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      std::move_only_function<void()> work;
      {
        std::unique_lock lock(mutex_);
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
          if (it->due <= now) {
            work = std::move(it->work);
            timers_.erase(it);
            break;
          }
        }
        if (!work && ready_.empty()) {
          wake_.wait_for(lock, std::chrono::milliseconds(5));
          continue;
        }
        if (!work) {
          work = std::move(ready_.front());
          ready_.pop_front();
        }
      }
      work();
    }
    return true;
  }
  // Runs what is posted for `span`.
  void run_for(std::chrono::milliseconds span) {
    run_until([] { return false; }, span);
  }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::move_only_function<void()> work;
  };
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> ready_;
  std::vector<Timer> timers_;
};

}  // namespace desktop_test
