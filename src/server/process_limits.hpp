// Resource policies of the server process, applied once at start before any thread or socket
// exists: the open-file limit a listener with many connections needs, and the heap policy that
// keeps freed memory for reuse instead of handing it back to the system after every large
// document. Both are process-wide and never change afterwards.
#pragma once

#include <cstdint>

namespace server {

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's per-process maximum when the
// hard limit is unlimited). Returns the soft limit in force afterwards; a refused raise leaves
// the limit as it was.
std::uint64_t raise_open_file_limit();

// Freed heap memory is kept for reuse up to 64 MiB, and only blocks of 32 MiB or more get
// mappings of their own (the top of glibc's own dynamic range). Without it every document whose
// parse tree outgrows the default 128 KiB threshold is returned to the kernel when freed and
// faulted back in page by page on the next parse.
void apply_allocator_policy();

}  // namespace server
