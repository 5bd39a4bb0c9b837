#pragma once
// A device whose compiler only counts: every new compiled form runs the kernel's write loops as a
// backend would before compiling and keeps their texts.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/kernel.hpp"
#include "bits/kernelcore.hpp"

namespace tamrix::test {

// CPU seconds of the calling thread: what a build on this device costs, whatever else runs.
inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

using impl::kernel_impl;
using impl::kernel_key;
using impl::kernel_tables;
using impl::kernelcore;
using impl::run_write_loop;
using impl::slot_of;
using impl::tamrix_device_impl;

// A compiled form that regenerates its text as a backend would before compiling it.
struct counting_core final : kernelcore {
  counting_core(kernel_impl& k, tamrix_device_impl& d, const kernel_key& key, bool optimise,
                kernel_tables& t)
      : kernelcore(&k, &d, key, slot_of(k, d).cores, std::move(t)) {
    for (k.current_writeloop = 0; k.current_writeloop < k.num_writeloops; ++k.current_writeloop) {
      const bool last = k.current_writeloop + 1 == k.num_writeloops;
      texts.push_back(run_write_loop(k, d, optimise && last, last));
    }
    text = texts.back();
  }
  std::vector<std::vector<char>> texts;  // of every write loop
  std::vector<char> text;                // of the last one
};

struct test_device final : tamrix_device_impl {
  explicit test_device(std::string n) {
    name = std::move(n);
    default_local_size = 64;
    default_global_size = 1024;
    num_subthreads = 32;
    local_mem = 32768;
  }
  std::string get_name() const override { return name; }
  // As the Metal backend: 4-byte integers have native atomics, floats take the exchange loop.
  bool supports_native_atomics(const impl::gpu_ti_base& type) const override {
    return type.is_integral() && type.width() == 4;
  }
  kernelcore* create_kernelcore(kernel_impl& k, const kernel_key& key, bool optimise,
                                kernel_tables& t) override {
    ++compiles;
    return new counting_core(k, *this, key, optimise, t);
  }
  int compiles = 0;
};

}  // namespace tamrix::test
