// Per-process usage counters read from the kernel's process files (/proc/PID/stat): CPU time in
// clock ticks, the resident size in pages, the start time in ticks since boot and whether the
// process has ended. The reads keep no state; any thread may call them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string_view>

namespace platform {

struct ProcessUsage {
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint64_t resident_pages = 0;
  std::uint64_t start_ticks = 0;  // since boot; never 0 for a real process
  bool ended = false;             // a zombie or a dead task: its counters no longer move
};

enum class ProcessReadError : std::uint8_t { NotFound, PermissionDenied, InvalidData, Unavailable };

// The counters of one process. ESRCH/ENOENT read as NotFound, EACCES/EPERM as PermissionDenied,
// a file that does not parse as InvalidData, any other failure as Unavailable.
std::expected<ProcessUsage, ProcessReadError> read_process_usage(pid_t pid);

// The same parse of a stat line's text (the whole file), for tests.
std::expected<ProcessUsage, ProcessReadError> parse_process_stat(std::string_view text);

// Clock ticks per second of the tick counters, and bytes per resident page; 0 when unknown.
std::uint64_t clock_ticks_per_second();
std::uint64_t page_size_bytes();

}  // namespace platform
