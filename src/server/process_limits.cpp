// The open-file limit and the heap policy of the server process.
#include "server/process_limits.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>

namespace server {

namespace {

constexpr char kNrOpenFile[] = "/proc/sys/fs/nr_open";
constexpr int kTrimThresholdBytes = 64 << 20;
constexpr int kMmapThresholdBytes = 32 << 20;

// The most descriptors the kernel gives one process (fs.nr_open), or 0 when it cannot be read.
rlim_t kernel_open_file_maximum() {
  std::ifstream in(kNrOpenFile);
  unsigned long long value = 0;
  if (!(in >> value)) return 0;
  return static_cast<rlim_t>(value);
}

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    const rlim_t maximum = kernel_open_file_maximum();
    if (maximum == 0) return limit.rlim_cur;
    wanted = maximum;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

void apply_allocator_policy() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace server
