// The device, libraries, functions and compute pipelines.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "compiler_entry.hpp"
#include "hooks.hpp"
#include "objects.hpp"

namespace softmetal {

namespace detail {

namespace {

void set_error(error** err, std::string_view description, std::string_view reason = {}) {
  if (err) *err = error::create(description, reason);
}

uint64_t page_size() {
  static const uint64_t size = uint64_t(sysconf(_SC_PAGESIZE));
  return size;
}

// Kernels may read this far past the end of a buffer (vector loads of merged lanes).
constexpr uint64_t buffer_padding = 64;

// Buffers of at least this many bytes get a mapping of their own that starts at a multiple of it,
// with the system asked for huge pages there: a kernel streaming through such a buffer misses the
// TLB once per 2 MiB instead of once per 4 KiB page (a grid-stride y = a*x + y over 2^26 floats on
// one worker took 15-25% less time). The mapping is zero-filled by the system, page by page as it
// is first touched; without huge pages it works as is.
constexpr uint64_t huge_page_bytes = uint64_t(2) << 20;

// `bytes` of zeros at a multiple of huge_page_bytes in a mapping of their own (null when the
// system gives none): a larger mapping whose ends that are not needed go back.
void* map_huge(uint64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes > SIZE_MAX - huge_page_bytes) return nullptr;
  const size_t whole = size_t(bytes + huge_page_bytes);
  void* p = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* const base = static_cast<char*>(p);
  const uintptr_t misalign = reinterpret_cast<uintptr_t>(base) % huge_page_bytes;
  char* const aligned = misalign == 0 ? base : base + (huge_page_bytes - misalign);
  if (aligned != base) munmap(base, size_t(aligned - base));
  char* const tail = aligned + bytes;
  if (tail != base + whole) munmap(tail, size_t(base + whole - tail));
  madvise(aligned, size_t(bytes), MADV_HUGEPAGE);  // a hint: the buffer works without huge pages
  return aligned;
#else
  (void)bytes;
  return nullptr;
#endif
}

}  // namespace

device_impl::device_impl() : name_(ref<string>::adopt(string::create("Soft Metal CPU"))) {}

softmetal::size device_impl::max_threads_per_threadgroup() const {
  uint64_t n = hooks::max_threads_per_threadgroup.load(std::memory_order_relaxed);
  return {n, n, n};
}

command_queue* device_impl::new_command_queue(uint64_t max_command_buffers) {
  if (max_command_buffers == 0) return nullptr;
  try {
    return new queue_impl(this, max_command_buffers);
  } catch (const std::system_error&) {  // no thread to be had
    return nullptr;
  }
}

library* device_impl::new_library_with_source(std::string_view source, error** err) {
  if (err) *err = nullptr;
  if (hooks::take(hooks::fail_library)) {
    set_error(err, "library creation failed (test hook)");
    return nullptr;
  }
  compile_result r;
  try {
    r = compile_library(std::string(source));
  } catch (const std::exception& e) {
    set_error(err, e.what());
    return nullptr;
  }
  if (!r.object) {
    set_error(err, r.first_diagnostic.empty() ? std::string_view("compilation failed") : r.first_diagnostic,
              r.full_output);
    return nullptr;
  }
  return new library_impl(this, std::move(r.object));
}

compute_pipeline_state* device_impl::new_compute_pipeline_state(const function* fn, error** err) {
  if (err) *err = nullptr;
  if (hooks::take(hooks::fail_pipeline)) {
    set_error(err, "compute pipeline creation failed (test hook)");
    return nullptr;
  }
  if (!fn) {
    set_error(err, "no function for the compute pipeline");
    return nullptr;
  }
  auto* f = static_cast<const function_impl*>(fn);
  const sm_kernel_info memory = f->exe()->memory();
  const std::string name = "kernel function \"" + f->exe()->function_name() + "\": ";
  if (memory.threadgroup_bytes > max_threadgroup_memory_length()) {
    set_error(err, name + std::to_string(memory.threadgroup_bytes) +
                       " bytes of threadgroup memory exceed the device's limit of " +
                       std::to_string(max_threadgroup_memory_length()) + " bytes");
    return nullptr;
  }
  if (memory.private_bytes > max_private_memory) {
    set_error(err, name + std::to_string(memory.private_bytes) +
                       " bytes of private arrays per thread exceed Soft Metal's limit of " +
                       std::to_string(max_private_memory) + " bytes");
    return nullptr;
  }
  return new pipeline_impl(this, f->exe(), f->object());
}

buffer* device_impl::new_buffer(uint64_t length, resource_options options) {
  const uint64_t align = length >= page_size() ? page_size() : 256;
  if (length > UINT64_MAX - buffer_padding - align) return nullptr;
  const uint64_t bytes = (length + buffer_padding + align - 1) / align * align;
  if (bytes > SIZE_MAX) return nullptr;
  if (length >= huge_page_bytes) {
    // bytes is a whole number of pages here (align is the page size).
    if (void* data = map_huge(bytes)) return new buffer_impl(this, data, length, options, true, bytes);
  }
  void* data = nullptr;
  if (posix_memalign(&data, size_t(align), size_t(bytes)) != 0) return nullptr;
  std::memset(data, 0, size_t(bytes));
  return new buffer_impl(this, data, length, options, true);
}

buffer* device_impl::new_buffer_no_copy(void* pointer, uint64_t length, resource_options options) {
  if (!pointer || length == 0 || reinterpret_cast<uintptr_t>(pointer) % page_size() != 0 ||
      length % page_size() != 0)
    return nullptr;
  return new buffer_impl(this, pointer, length, options, false);
}

texture* device_impl::new_texture(const texture_descriptor* descriptor) {
  if (!descriptor) return nullptr;
  return texture_impl::create(this, *descriptor);
}

library_impl::library_impl(device_impl* dev, std::shared_ptr<void> object)
    : device_(ref<device_impl>::retain(dev)), object_(std::move(object)) {}

function* library_impl::new_function(std::string_view name) {
  if (hooks::take(hooks::fail_function)) return nullptr;
  std::shared_ptr<executable> exe;
  try {
    exe = find_function(object_, std::string(name));
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!exe) return nullptr;
  return new function_impl(device_.get(), name, std::move(exe), object_);
}

function_impl::function_impl(device_impl* dev, std::string_view name, std::shared_ptr<executable> exe,
                             std::shared_ptr<void> object)
    : device_(ref<device_impl>::retain(dev)),
      name_(ref<string>::adopt(string::create(name))),
      exe_(std::move(exe)),
      object_(std::move(object)) {}

pipeline_impl::pipeline_impl(device_impl* dev, std::shared_ptr<executable> exe, std::shared_ptr<void> object)
    : device_(ref<device_impl>::retain(dev)),
      exe_(std::move(exe)),
      object_(std::move(object)),
      name_(ref<string>::adopt(string::create(exe_->function_name()))) {}

buffer_impl::buffer_impl(device_impl* dev, void* data, uint64_t length, resource_options options, bool owned,
                         uint64_t mapped)
    : device_(ref<device_impl>::retain(dev)),
      data_(data),
      length_(length),
      options_(options),
      owned_(owned),
      mapped_(mapped) {}

uint64_t buffer_impl::readable_length() const { return owned_ ? length_ + buffer_padding : length_; }

buffer_impl::~buffer_impl() {
  if (!owned_) return;
  if (mapped_ != 0)
    munmap(data_, size_t(mapped_));
  else
    std::free(data_);
}

}  // namespace detail

device* create_system_default_device() {
  if (detail::hooks::no_default_device.load(std::memory_order_relaxed)) return nullptr;
  // The device lives as long as the process: its reference here is never given back.
  static detail::device_impl* const dev = new detail::device_impl();
  return retain(dev);
}

}  // namespace softmetal
