// The line-locked standard error writer: one lock for the whole process, one write per line.
#include "common/stderr_log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "common/bounded_line.hpp"

namespace common {

namespace {

// Constant-initialised, so a diagnostic written during static initialisation finds it ready.
std::mutex diagnostic_mutex;
std::atomic<std::uint64_t> failed_writes{0};

// A bounded line plus its newline fits here.
constexpr std::size_t kStackLineBytes = BoundedLine::kCapacity + 1;

// One write of the whole line; the loop only finishes a write the kernel cut short (a signal, a
// full pipe), still under the lock so no other line lands in between.
bool write_whole_line(int fd, const char* data, std::size_t size) {
  const int saved_errno = errno;
  bool written = true;
  {
    std::lock_guard lock(diagnostic_mutex);
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  if (!written) failed_writes.fetch_add(1, std::memory_order_relaxed);
  errno = saved_errno;
  return written;
}

}  // namespace

bool write_diagnostic_line(int fd, std::string_view line) {
  if (!line.empty() && line.back() == '\n') return write_whole_line(fd, line.data(), line.size());
  if (line.size() < kStackLineBytes) {
    char buffer[kStackLineBytes];
    if (!line.empty()) std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\n';
    return write_whole_line(fd, buffer, line.size() + 1);
  }
  std::string copy;
  copy.reserve(line.size() + 1);
  copy.append(line).push_back('\n');
  return write_whole_line(fd, copy.data(), copy.size());
}

bool write_stderr_line(std::string_view line) {
  return write_diagnostic_line(STDERR_FILENO, line);
}

bool write_stderr_line(const BoundedLine& line) {
  return write_diagnostic_line(STDERR_FILENO, line.view());
}

std::uint64_t failed_diagnostic_writes() {
  return failed_writes.load(std::memory_order_relaxed);
}

}  // namespace common
