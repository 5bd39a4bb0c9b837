#pragma once
// Soft Metal's kernel compiler: kernel text in, a loaded kernel object with one launcher per
// kernel function out. clang++ builds a shared object (kept in the per-user shader cache) that is
// loaded with dlopen.
#include <memory>
#include <string>
#include <vector>

#include "softmetal_abi.h"

namespace softmetal::compiler {

struct kernel_entry {
  std::string name;
  sm_launcher launch = nullptr;
  bool needs_fibers = true;  // false: no loop and no barrier, threads may run in a plain loop
  bool lanes = false;        // launch runs a whole group: its regions are loops over the threads
  sm_kernel_info memory = {0, 0};  // private and threadgroup memory it declares
};

// A loaded kernel object; unloaded when the last reference goes.
class kernel_object {
 public:
  kernel_object(void* handle, const sm_services** services, std::vector<kernel_entry> kernels);
  ~kernel_object();
  kernel_object(const kernel_object&) = delete;
  kernel_object& operator=(const kernel_object&) = delete;

  const kernel_entry* find(const std::string& name) const;
  const std::vector<kernel_entry>& kernels() const { return kernels_; }
  // What kernel code calls for barriers, yields, threadgroup storage and faults. Loading the same
  // object again gives the same variable, possibly while its kernels run: it is written only when
  // it changes.
  void set_services(const sm_services* services) {
    if (__atomic_load_n(services_, __ATOMIC_ACQUIRE) != services)
      __atomic_store_n(services_, services, __ATOMIC_RELEASE);
  }
  // Keeps the descriptor (a lock on the cache entry the object was loaded from) until the object
  // is unloaded.
  void hold_file(int fd) { held_fd_ = fd; }

 private:
  void* handle_;
  int held_fd_ = -1;
  const sm_services** services_;
  std::vector<kernel_entry> kernels_;
};

struct compile_output {
  std::shared_ptr<kernel_object> object;  // null on failure
  std::string first_diagnostic;           // the first error line
  std::string full_output;                // everything the compiler printed
};

// The files of the kernel header directory, sorted; all of them are part of the shader cache key.
std::vector<std::string> kernel_header_names();

// What `clang++ --version` prints for the kernel compiler; kept in the shader cache directory
// while the compiler file stays the same.
std::string compiler_version();

// Compiles kernel source. `services` (may be null) is stored in the object before it is returned.
compile_output compile(const std::string& source, const sm_services* services);

}  // namespace softmetal::compiler
