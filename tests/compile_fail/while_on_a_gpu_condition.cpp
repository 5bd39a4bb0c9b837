// error: a GPU condition is decided by the kernel, not by C\+\+ control flow: write tamrix_if \(c\) / tamrix_while \(c\)
#include "tamrix.hpp"

struct halve : tamrix::kernel<halve> {
  void program() override {
    tamrix::buffer_arg<unsigned int> data;
    tamrix::gpu_type<unsigned int> v = data[tamrix::global_id()];
    while (v != 0u) v = v >> 1u;  // mistake
  }
};
