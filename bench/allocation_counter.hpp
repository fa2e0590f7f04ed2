// Allocation counting of the benchmark program: allocation_counter.cpp replaces the global
// allocation functions, so every operator new of the program is counted, on every thread.
#pragma once

#include <cstdint>

namespace bench_support {

// Allocations made through operator new since the program started.
std::uint64_t allocations();

}  // namespace bench_support
