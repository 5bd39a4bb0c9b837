#pragma once
// Test hooks of Soft Metal's kernel compiler. They observe; they change nothing.
#include <cstdint>

namespace softmetal::test {

struct compiler_counters {
  uint64_t compiler_runs = 0;  // clang++ started to build a kernel object
  uint64_t cache_hits = 0;     // kernel objects loaded from the shader cache
};

// Counts since the start of the process (or the last reset).
compiler_counters compiler_stats();
void reset_compiler_stats();

}  // namespace softmetal::test
