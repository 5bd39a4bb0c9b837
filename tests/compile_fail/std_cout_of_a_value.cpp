// error: a GPU value has no value on the host: .* print with gpu_cout \(not std::cout\)
#include <iostream>

#include "tamrix.hpp"

struct show : tamrix::kernel<show> {
  void program() override {
    tamrix::buffer_arg<float> data;
    std::cout << data[tamrix::global_id()] << "\n";  // mistake
  }
};
