#pragma once
// The device and what it makes: command queues, libraries, functions, compute pipelines.
#include <string_view>

#include "softmetal/object.hpp"
#include "softmetal/types.hpp"

namespace softmetal {

class buffer;
class command_buffer;
class command_queue;
class compute_pipeline_state;
class function;
class library;
class texture;
class texture_descriptor;

class device : public object {
 public:
  // "Soft Metal CPU".
  virtual const string* name() const = 0;
  // (1024, 1024, 1024) unless a test hook changes it. A dispatch with more threads per
  // threadgroup in a dimension fails.
  virtual softmetal::size max_threads_per_threadgroup() const = 0;
  // Threadgroup memory a kernel function may declare (65536 bytes): pipeline creation refuses a
  // function that declares more, and a group that asks for more at run time ends its dispatch.
  virtual uint64_t max_threadgroup_memory_length() const = 0;

  // A queue on which at most max_command_buffers command buffers are outstanding at a time
  // (see command_queue::command_buffer). Null when max_command_buffers is 0.
  virtual command_queue* new_command_queue(uint64_t max_command_buffers = 64) = 0;

  // Compiles kernel source. On failure returns null and, when err is given, an error whose
  // description is the first diagnostic and whose failure reason is the compiler's full output.
  //
  // Kernels are compiled by the clang++ found when Soft Metal was configured (an absolute path;
  // PATH is never searched). The environment variable SOFTMETAL_CLANGXX, read once at the first
  // compilation of the process, names another one: it must be the absolute path of an
  // executable file, otherwise it is refused with a warning on standard error and the configured
  // compiler is used (an empty value counts as unset). The compiler's path and version are part
  // of the shader cache key. The kernel-side headers are found relative to Soft Metal's shared
  // object: share/softmetal/kernel_include of the installation prefix. A compiler (or linker) run
  // that takes longer than SOFTMETAL_COMPILE_SECONDS (default 300, read at every compilation) is
  // killed with everything it started, and the compilation fails with a description saying so.
  // The shader cache keeps to SOFTMETAL_CACHE_BYTES (default 1G): least recently used entries
  // go, never one a process has loaded.
  virtual library* new_library_with_source(std::string_view source, error** err) = 0;
  library* new_library_with_source(const string* source, error** err) {
    return new_library_with_source(source ? std::string_view(source->str()) : std::string_view(), err);
  }
  // Null on failure, with an error in *err when err is given: among the failures a function that
  // declares more threadgroup memory than max_threadgroup_memory_length(), or more private memory
  // per thread than Soft Metal serves (196608 bytes of private arrays in the kernel function).
  virtual compute_pipeline_state* new_compute_pipeline_state(const function* fn, error** err) = 0;

  // A zero-filled buffer of length bytes; kernels may read at least 64 bytes past its end.
  // Null when the memory cannot be had.
  virtual buffer* new_buffer(uint64_t length, resource_options options) = 0;
  // A buffer over host memory that stays the caller's: pointer must be page-aligned and length a
  // non-zero multiple of the page size, otherwise the result is null.
  virtual buffer* new_buffer_no_copy(void* pointer, uint64_t length, resource_options options) = 0;
  // A zero-filled texture; null when the descriptor is not supported (type, pixel format, a zero
  // extent, mipmap levels or samples other than 1) or the memory cannot be had.
  virtual texture* new_texture(const texture_descriptor* descriptor) = 0;
};

// The one device of the process, with a reference for the caller; null when a test hook says so.
device* create_system_default_device();

class command_queue : public object {
 public:
  virtual softmetal::device* device() const = 0;
  virtual uint64_t max_command_buffers() const = 0;
  // A new command buffer. Blocks while max_command_buffers command buffers of this queue are
  // neither completed nor released uncommitted.
  virtual softmetal::command_buffer* command_buffer() = 0;
};

class library : public object {
 public:
  virtual softmetal::device* device() const = 0;
  // The kernel function of that name, or null.
  virtual function* new_function(std::string_view name) = 0;
};

class function : public object {
 public:
  virtual softmetal::device* device() const = 0;
  virtual const string* name() const = 0;
};

class compute_pipeline_state : public object {
 public:
  virtual softmetal::device* device() const = 0;
  virtual const string* function_name() const = 0;
  // SIMD width: a power of two (32).
  virtual uint64_t thread_execution_width() const = 0;
  virtual uint64_t max_total_threads_per_threadgroup() const = 0;
};

}  // namespace softmetal
