#pragma once
// A compiled kernel: one compiled form of a kernel for one device and one pair of sizes. Runs of
// it hold a reference; when a run is retired its after-functions run.

#include <cstdint>
#include <functional>
#include <vector>

#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"

namespace tamrix::impl {

class kernel_impl;
class rundata;
class tamrix_device_impl;

// Work done on the host for every retired run of a compiled form (collecting assertion reports
// and the output stream). Called under global_mutex and the kernel's mutex.
using after_function = std::function<void(tamrix_device_impl&, rundata&)>;

// What a build records for its compiled form.
struct kernel_tables {
  std::vector<after_function> after_functions;
};

class kernelcore : public intrusive_ptr_base<kernelcore>, public varlist<kernelcore> {
 public:
  kernelcore(kernel_impl* kernel, tamrix_device_impl* device) : kernel(kernel), device(device) {}
  kernelcore(const kernelcore&) = delete;
  kernelcore& operator=(const kernelcore&) = delete;
  virtual ~kernelcore() = default;

  // Work-groups of a call: global / local size, 0 for local size 0.
  std::uint32_t num_groups() const { return local_size == 0 ? 0 : global_size / local_size; }

  kernel_impl* kernel;         // not counted
  tamrix_device_impl* device;  // not counted
  kernel_tables tables;
  std::uint32_t local_size = 0;
  std::uint32_t global_size = 0;
  std::uint32_t gather_size = 0;  // words of each call's gather buffer
};

}  // namespace tamrix::impl
