#pragma once
// Test hooks of the CPU executor. Nothing changes unless a test sets a hook; a value of 0 (or
// reset_exec_hooks()) restores the default. Settings take effect at the next dispatch.
#include <chrono>
#include <cstdint>

namespace softmetal::test {

// Co-resident groups P (worker threads); default: the hardware threads this process may use.
void set_coresident_groups(unsigned p);
// The number of groups the next dispatch runs at the same time (the hook's value, else the default).
unsigned coresident_groups();
// How long one dispatch may run before it ends in an error; default: SOFTMETAL_WATCHDOG_SECONDS
// (see command_buffer.hpp), else 60 seconds.
void set_watchdog_limit(std::chrono::milliseconds limit);
// max_total_threads_per_threadgroup() of pipelines over compiled kernels; default 1024.
void set_pipeline_thread_limit(uint32_t limit);
// Yield points a kernel thread passes before the executor switches to the next thread of its
// SIMD group; default: the tuned interval (see executor.cpp).
void set_yield_interval(unsigned interval);
// While on, kernels' atomic minimum of unsigned 32-bit values compares as signed (a fault some
// GPUs have): the minimum of 0 and 0xffffffff is then 0xffffffff. Default off.
void set_signed_uint_atomic_min(bool on);

void reset_exec_hooks();

}  // namespace softmetal::test
