// error: GPU values of different types: convert one of them first, e.g. convert<float>\(i\)
#include "tamrix.hpp"

struct shift_by_index : tamrix::kernel<shift_by_index> {
  void program() override {
    tamrix::buffer_arg<float> data;
    const tamrix::gpu<int> k = tamrix::convert<int>(tamrix::local_id());
    auto& x = data[tamrix::global_id()];
    x = x + k;  // mistake
  }
};
