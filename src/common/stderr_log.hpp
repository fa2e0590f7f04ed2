// The one writer of diagnostic lines to standard error. Each line goes out whole, in one write
// under a process-wide lock, so lines from different threads never interleave. A failed write is
// counted and otherwise ignored: a diagnostic must never stop the work it describes.
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

class BoundedLine;

// Writes `line` to `fd` under the diagnostic lock, with "\n" added when it does not end in one;
// false (and counted) when the write fails. Lines up to 4,096 bytes are written without
// allocating. Keeps errno as the caller left it.
bool write_diagnostic_line(int fd, std::string_view line);

// As write_diagnostic_line, to standard error.
bool write_stderr_line(std::string_view line);
bool write_stderr_line(const BoundedLine& line);

// Diagnostic writes that failed since the process started.
std::uint64_t failed_diagnostic_writes();

}  // namespace common
