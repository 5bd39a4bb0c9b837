#pragma once
// State of the test hooks (softmetal/test_hooks.hpp) as the objects read it.
#include <atomic>
#include <cstdint>

#include "softmetal/test_hooks.hpp"

namespace softmetal::detail::hooks {

extern std::atomic<bool> no_default_device;
extern std::atomic<uint64_t> max_threads_per_threadgroup;
extern std::atomic<bool> fail_library, fail_function, fail_pipeline, fail_command_buffer;
extern std::atomic<int64_t> completion_delay_ms;  // < 0: none pending

// Reads and clears a one-shot flag.
inline bool take(std::atomic<bool>& flag) {
  return flag.load(std::memory_order_relaxed) && flag.exchange(false);
}

void record_dispatch(test::dispatch_record record);
void object_created();
void object_destroyed();

}  // namespace softmetal::detail::hooks
