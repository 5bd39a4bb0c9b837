#pragma once
// What stands behind a compute pipeline state: something that runs one dispatch.
#include <cstdint>
#include <string>

#include "softmetal_abi.h"

namespace softmetal::detail {

constexpr unsigned max_bound_resources = 31;

// What the device can serve a kernel, and reports: threadgroup memory of a group, and private
// arrays of a kernel thread (they live on the thread's stack, with room left for calls).
constexpr uint64_t max_threadgroup_memory = 64 * 1024;
constexpr uint64_t max_private_memory = 192 * 1024;

struct grid_size {
  uint32_t width = 1, height = 1, depth = 1;
  uint64_t count() const { return uint64_t(width) * height * depth; }
};

// The resources a compute encoder bound, resolved to host addresses when the command buffer runs.
struct dispatch_resources {
  void* buffers[max_bound_resources] = {};             // contents() + offset, null when unbound
  uint64_t buffer_lengths[max_bound_resources] = {};   // bytes from the offset to the buffer's end
  uint64_t buffer_readable[max_bound_resources] = {};  // the same and the padding behind the end
  const sm_texture_view* textures[max_bound_resources] = {};
};

class executable {
 public:
  virtual ~executable() = default;
  virtual const std::string& function_name() const = 0;
  // Runs one dispatch to completion on the calling thread (the queue's executor thread).
  // Returns an empty string on success, else what went wrong (the fault, without the function's
  // name); the command buffer then ends in status 5 with an error naming the function and that.
  virtual std::string run(const dispatch_resources& resources, grid_size groups,
                          grid_size threads_per_group) = 0;
  virtual uint32_t thread_execution_width() const { return 32; }
  virtual uint32_t max_total_threads_per_threadgroup() const { return 1024; }
  // Private and threadgroup memory the kernel declares (pipeline creation checks them).
  virtual sm_kernel_info memory() const { return {0, 0}; }
};

}  // namespace softmetal::detail
