#pragma once
// Settings of the kernel compiler read from the environment at every compile. A value that does
// not parse is reported once on standard error and the default used.
#include <chrono>
#include <cstdint>

namespace softmetal::compiler {

constexpr uint64_t default_cache_limit = uint64_t(1) << 30;
constexpr std::chrono::seconds default_compile_limit{300};

// SOFTMETAL_CACHE_BYTES: the size the shader cache's entries may add up to, a positive number of
// bytes with an optional K, M or G (binary multiples); default 1 GiB.
uint64_t cache_limit();

// SOFTMETAL_COMPILE_SECONDS: how long one run of the compiler or the linker may take before it is
// stopped, a positive number of seconds, fractions allowed; default 300.
std::chrono::milliseconds compile_limit();

}  // namespace softmetal::compiler
