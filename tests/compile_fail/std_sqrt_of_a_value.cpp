// error: a GPU value has no value on the host: call the library's functions unqualified \(sqrt\(x\), not std::sqrt\(x\)\)
#include <cmath>

#include "tamrix.hpp"

struct norms : tamrix::kernel<norms> {
  void program() override {
    tamrix::buffer_arg<float> data;
    auto& x = data[tamrix::global_id()];
    x = std::sqrt(x);  // mistake
  }
};
