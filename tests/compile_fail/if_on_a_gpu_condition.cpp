// error: a GPU condition is decided by the kernel, not by C\+\+ control flow: write tamrix_if \(c\)
#include "tamrix.hpp"

struct clip : tamrix::kernel<clip> {
  clip() : kernel(1) {}
  void program() override {
    tamrix::buffer_arg<float> data;
    for (auto& i : tamrix::range(tamrix::global_id(), tamrix::param(0), tamrix::global_size())) {
      auto& x = data[i];
      if (x < 10.0f) x = 10.0f;  // mistake
    }
  }
};
