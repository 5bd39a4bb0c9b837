#pragma once
// The CPU executor: runs dispatches of compiled kernels on a pool of worker threads.
//
// P worker threads (P = coresident_groups()) stay hot between dispatches and are released through
// one shared generation counter. Worker i starts with group i, so the first P groups of a
// dispatch are co-resident; later groups go to the workers as they finish. Every kernel thread of
// a group is a fiber on a guarded stack, switched at threadgroup barriers and at yield points;
// a yield point switches to the next thread of the SIMD group every few passes. Where an if that
// may spin ends, the threads of a SIMD group meet again (the services' converge).
#include <cstdint>
#include <memory>
#include <string>

#include "executable.hpp"
#include "softmetal_abi.h"

namespace softmetal::exec {

constexpr uint32_t simd_width = 32;

// The entry points kernel code calls; what loaders store in __softmetal_services. The calls are
// meant for kernel threads run by this executor: barrier and yield do nothing elsewhere, fault,
// threadgroup_alloc, thread_ids and group_scratch stop the process with a message.
const sm_services* services();

// P: the number of groups that run at the same time.
unsigned coresident_groups();

// An executable that runs every thread of a dispatch through `launch`. With needs_fibers false
// (a kernel without barriers and loops) the threads of a group run one after another in a plain
// loop; a barrier in such a kernel with more than one thread per group is a fault. With lanes,
// `launch` runs a whole group itself (the kernel compiler made its regions between barriers loops
// over the group's threads): it is called once per group, on one fiber. `memory` is what the
// kernel declares (its pipeline's checks).
// Errors of run(): too many threads per group for max_total_threads_per_threadgroup(), a fault
// the kernel raised (an access outside its object; threadgroup memory beyond the device's limit;
// an integer division that traps in a kernel thread: the first dispatch installs a SIGFPE handler
// that passes on every other SIGFPE; a stack overflow or other memory fault of a kernel thread:
// the first dispatch installs a SIGSEGV and SIGBUS handler that passes on the others, and every
// thread that runs kernel threads gets an alternate signal stack), or the watchdog.
std::shared_ptr<detail::executable> make_launcher_executable(std::string function_name,
                                                             sm_launcher launch,
                                                             bool needs_fibers,
                                                             sm_kernel_info memory = {0, 0},
                                                             bool lanes = false);

}  // namespace softmetal::exec
