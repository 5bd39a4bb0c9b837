// A user's program built against tamrix from outside its tree: one kernel, checked on the host.
#include <exception>
#include <iostream>
#include <vector>

#include "tamrix.hpp"

using namespace tamrix;

// out[i] = 3 * in[i] + 1 for the n values, each thread taking every global_size()-th one.
struct affine : kernel<affine> {
  affine() : kernel(1) {}  // one parameter word: the number of values

  void program() override {
    buffer_arg<unsigned int> in;
    buffer_arg<unsigned int> out;
    for (auto& i : range(global_id(), param(0), global_size())) out[i] = in[i] * 3u + 1u;
  }
};

int main() {
  try {
    const device d = device::default_device();
    const unsigned int n = 1000;
    std::vector<unsigned int> values(n);
    for (unsigned int i = 0; i < n; ++i) values[i] = i * 7u;
    buffer<unsigned int> in(d, values);
    buffer<unsigned int> out(d, std::vector<unsigned int>(n, 0));
    affine k;
    k.run(d, {&in, &out}, {n}).wait();
    const std::vector<unsigned int> got = out.to_vector();
    for (unsigned int i = 0; i < n; ++i) {
      if (got[i] != values[i] * 3u + 1u) {
        std::cerr << "consumer: value " << i << " is " << got[i] << ", the host gets "
                  << values[i] * 3u + 1u << "\n";
        return 1;
      }
    }
    std::cout << "consumer: " << n << " values verified on the host\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "consumer: " << e.what() << "\n";
    return 1;
  }
}
