#pragma once
// Hooks for tests: fault injection and a look at what was dispatched. Nothing changes unless a
// test sets a hook; reset_hooks() puts all of these back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "softmetal/types.hpp"

struct sm_launch_args;  // softmetal_abi.h (kernel_include)

namespace softmetal {
class buffer;
class compute_pipeline_state;
class device;
class texture;
}  // namespace softmetal

namespace softmetal::test {

void reset_hooks();

// create_system_default_device() returns null while set.
void set_no_default_device(bool on);
// The device's max_threads_per_threadgroup() becomes (n, n, n); reset_hooks() restores 1024.
void set_max_threads_per_threadgroup(uint64_t n);

// The next new_library_with_source / new_function / new_compute_pipeline_state fails (null, and
// for the library and pipeline an error naming the hook).
void fail_next_library_creation();
void fail_next_function_creation();
void fail_next_pipeline_creation();
// The next command buffer committed does none of its work and ends in status error.
void fail_next_command_buffer();
// The next command buffer committed waits this long after its work before it completes.
void delay_next_completion(std::chrono::milliseconds delay);

// The last dispatch encoded (dispatch_threadgroups), with what was bound at that moment. The
// object pointers identify objects only; they are not retained.
struct dispatch_record {
  std::string function_name;
  softmetal::size threadgroups, threads_per_threadgroup;
  std::vector<const buffer*> buffers;   // index i: buffer bound at i or null, up to the last bound
  std::vector<uint64_t> buffer_offsets;
  std::vector<const texture*> textures;
};
std::optional<dispatch_record> last_dispatch();
uint64_t dispatch_count();

// A pipeline that runs a C++ function for every thread of a dispatch, one thread after another on
// the command buffer's executor thread (no barriers). An exception thrown by the function ends
// the command buffer in status error with the exception's text.
using native_kernel = std::function<void(const sm_launch_args& args)>;
compute_pipeline_state* new_native_pipeline(device* dev, std::string_view function_name,
                                            native_kernel kernel,
                                            uint64_t max_total_threads_per_threadgroup = 1024);

// Soft Metal objects alive now (for leak checks in tests).
int64_t live_objects();

}  // namespace softmetal::test
