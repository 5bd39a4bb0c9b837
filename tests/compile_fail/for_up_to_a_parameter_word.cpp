// error: a GPU condition is decided by the kernel, not by C\+\+ control flow: .* or a range\(\.\.\.\) loop instead of if / while / for
#include "tamrix.hpp"

struct fill : tamrix::kernel<fill> {
  fill() : kernel(1) {}
  void program() override {
    tamrix::buffer_arg<unsigned int> data;
    for (unsigned int j = 0; j < tamrix::param(0); ++j) data[j] = j;  // mistake
  }
};
