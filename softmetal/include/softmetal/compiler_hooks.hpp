#pragma once
// Test hooks of Soft Metal's kernel compiler. They observe, but for the one that turns the
// bounds checks of kernels off for benchmarks.
#include <cstdint>

namespace softmetal::test {

struct compiler_counters {
  uint64_t compiler_runs = 0;  // clang++ started to build a kernel object
  uint64_t cache_hits = 0;     // kernel objects loaded from the shader cache
};

// Counts since the start of the process (or the last reset).
compiler_counters compiler_stats();
void reset_compiler_stats();

// While on, kernels compiled from then on check none of their memory accesses: their pointers are
// plain pointers, as before the checks existed. Only for measuring what the checks cost, with
// kernels known to stay inside their buffers. Default off.
void set_unchecked_memory_access(bool on);

}  // namespace softmetal::test
