// The benchmarks measure the server's code under the server's own process policies: the heap
// policy applied at start (server/process_limits.hpp) is applied before any benchmark runs.
#include "server/process_limits.hpp"

namespace {

const bool kServerHeapPolicy = [] {
  server::apply_allocator_policy();
  return true;
}();

}  // namespace
