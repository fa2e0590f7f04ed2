// Named threads: creation with a stack size, the kernel name, the timer slack of real-time
// threads, and the full name kept per thread for diagnostics.
#include "common/thread.hpp"

#include <cxxabi.h>
#include <sys/prctl.h>

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/stderr_log.hpp"
#include "common/utf8.hpp"

namespace common {

namespace {

constexpr std::string_view kEndedByExceptionLine = "thread '{}' ended by an exception: {}";
constexpr std::string_view kUnknownException = "unknown exception";

// The kernel keeps 15 bytes of a thread name plus its terminating NUL.
constexpr std::size_t kKernelNameBytes = 15;
// Timer slack of real-time threads, in nanoseconds.
constexpr unsigned long kRealTimeTimerSlackNs = 1000;

struct ShortName {
  std::string_view full;
  std::string_view kernel;
};

constexpr std::array kShortNames = {
    ShortName{"rtc-local-control", "rtc-local-ctl"},
    ShortName{"monitor-persistence", "monitor-persist"},
    ShortName{"archive-materialization", "archive-export"},
    ShortName{"fleet-node-connector", "fleet-conn"},
    ShortName{"fleet-owner-reaper", "fleet-reaper"},
    ShortName{"ptp-capture-owner", "ptp-capture"},
    ShortName{"nmos-registration", "nmos-register"},
};
// Numbered analysis threads keep their number after the shortened prefix.
constexpr std::string_view kAnalysisPrefix = "monitor-analysis-";
constexpr std::string_view kAnalysisShortPrefix = "mon-analysis-";

// A pthread_join value telling that the body ended by an exception.
void* const kEndedByException = reinterpret_cast<void*>(1);

thread_local std::string current_full_name;

struct StartBlock {
  std::string full_name;
  std::string kernel_name;
  bool real_time = false;
  std::move_only_function<void()> body;
};

std::string truncated_to_kernel_bytes(std::string_view name) {
  // Never split a UTF-8 character.
  return std::string(common::cut_at_char_boundary(name, kKernelNameBytes));
}

void* run_thread(void* argument) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(argument));
  current_full_name = start->full_name;
  ::pthread_setname_np(::pthread_self(), start->kernel_name.c_str());
  // Best effort: a thread that keeps the default slack still runs, only with later wake-ups.
  if (start->real_time) ::prctl(PR_SET_TIMERSLACK, kRealTimeTimerSlackNs, 0, 0, 0);
  try {
    start->body();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (const std::exception& e) {
    write_stderr_line(fmt::format(fmt::runtime(kEndedByExceptionLine), start->full_name, e.what()));
    return kEndedByException;
  } catch (...) {
    write_stderr_line(
        fmt::format(fmt::runtime(kEndedByExceptionLine), start->full_name, kUnknownException));
    return kEndedByException;
  }
  return nullptr;
}

class ThreadAttributes {
 public:
  ThreadAttributes() { error_ = ::pthread_attr_init(&attributes_); }
  ~ThreadAttributes() {
    if (error_ == 0) ::pthread_attr_destroy(&attributes_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  int init_error() const { return error_; }
  pthread_attr_t* get() { return &attributes_; }

 private:
  pthread_attr_t attributes_;
  int error_;
};

}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_),
      joinable_(std::exchange(other.joinable_, false)),
      name_(std::move(other.name_)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    detach();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  detach();
}

void NamedThread::detach() noexcept {
  if (joinable_) ::pthread_detach(handle_);
  joinable_ = false;
}

bool NamedThread::join() {
  if (!joinable_) return false;
  void* result = nullptr;
  const int error = ::pthread_join(handle_, &result);
  joinable_ = false;
  return error == 0 && result != kEndedByException;
}

IoResult<NamedThread> start_thread(ThreadOptions options, std::move_only_function<void()> body) {
  ThreadAttributes attributes;
  if (attributes.init_error() != 0) return io_failure(IoError::from_errno(attributes.init_error()));
  if (options.stack_size != 0) {
    const int error = ::pthread_attr_setstacksize(attributes.get(), options.stack_size);
    if (error != 0) return io_failure(IoError::from_errno(error));
  }
  auto start = std::make_unique<StartBlock>();
  start->full_name = options.name;
  start->kernel_name = kernel_thread_name(options.name);
  start->real_time = options.real_time;
  start->body = std::move(body);
  pthread_t handle{};
  const int error = ::pthread_create(&handle, attributes.get(), run_thread, start.get());
  if (error != 0) return io_failure(IoError::from_errno(error));
  static_cast<void>(start.release());  // the new thread owns it now
  return NamedThread(handle, std::move(options.name));
}

std::string kernel_thread_name(std::string_view full_name) {
  if (full_name.size() <= kKernelNameBytes) return std::string(full_name);
  for (const ShortName& entry : kShortNames) {
    if (entry.full == full_name) return std::string(entry.kernel);
  }
  if (full_name.starts_with(kAnalysisPrefix)) {
    std::string shortened(kAnalysisShortPrefix);
    shortened.append(full_name.substr(kAnalysisPrefix.size()));
    return truncated_to_kernel_bytes(shortened);
  }
  return truncated_to_kernel_bytes(full_name);
}

std::string_view current_thread_name() {
  return current_full_name;
}

}  // namespace common
