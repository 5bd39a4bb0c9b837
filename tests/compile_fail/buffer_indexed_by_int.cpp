// error: an index of a buffer or an array is an unsigned int: count the loop in unsigned int \(range\(0u, n\)\) or index with convert<unsigned int>\(i\)
#include "tamrix.hpp"

struct first_sixteen : tamrix::kernel<first_sixteen> {
  void program() override {
    tamrix::buffer_arg<float> data;
    for (auto& i : tamrix::range(0, 16)) data[i] = 0.0f;  // mistake
  }
};
