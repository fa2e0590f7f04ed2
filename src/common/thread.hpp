// Named threads: every thread of the server is started here, with its name and its stack size.
// The kernel keeps 15 bytes of a thread name, so a longer name gets a fixed short kernel name while
// the full name stays with the thread for its diagnostics.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

struct ThreadOptions {
  // The full name; the kernel gets kernel_thread_name(name).
  std::string name;
  // Bytes of stack; 0 keeps the system default. Below the system minimum the start fails.
  std::size_t stack_size = 0;
  // Real-time threads ask for 1 µs of timer slack so that their millisecond waits wake on time.
  bool real_time = false;
};

// The handle of a started thread. Move-only. Dropping a handle that was not joined lets the thread
// run to its end on its own: workers end through their stop flags and own what they use.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();

  bool joinable() const { return joinable_; }
  // Waits for the thread to end: true when its body returned, false when an exception ended it
  // (the exception is reported on standard error under the thread's full name).
  bool join();
  const std::string& name() const { return name_; }
  pthread_t native_handle() const { return handle_; }

 private:
  friend IoResult<NamedThread> start_thread(ThreadOptions options,
                                            std::move_only_function<void()> body);

  NamedThread(pthread_t handle, std::string name)
      : handle_(handle), joinable_(true), name_(std::move(name)) {}
  void detach() noexcept;

  pthread_t handle_{};
  bool joinable_ = false;
  std::string name_;
};

// Starts `body` on a new thread with the given name, stack size and timer slack. The error keeps
// the system's error number when the thread cannot be created.
IoResult<NamedThread> start_thread(ThreadOptions options, std::move_only_function<void()> body);

// The kernel's name for a thread of the given full name: the fixed short name of a known long
// name, the name itself when it has 15 bytes or fewer, otherwise its first 15 bytes (cut back to
// a whole UTF-8 character).
std::string kernel_thread_name(std::string_view full_name);

// The full name of the calling thread; empty for a thread not started through start_thread.
std::string_view current_thread_name();

}  // namespace common
