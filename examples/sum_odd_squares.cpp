// Sums the squares of the odd values of a buffer on the default device and checks the sum on the
// host.
#include <cstdint>
#include <exception>
#include <iostream>
#include <vector>

#include "tamrix.hpp"

using namespace tamrix;

// Every thread walks the buffer with the stride of all threads together, adds up the squares of
// the odd values it meets, and adds its part to the total with an atomic add.
struct sum_odd_squares : kernel<sum_odd_squares> {
  sum_odd_squares() : kernel(1) {}  // one parameter word: the number of values

  void program() override {
    buffer_arg<unsigned int> values;
    buffer_arg<unsigned int> total;
    gpu_type<unsigned int> part = 0u;
    for (auto& i : range(global_id(), param(0), global_size())) {
      const gpu_type<unsigned int> v = values[i];
      tamrix_if ((v & 1u) == 1u) {
        part += v * v;
      }
    }
    atomic_add(total[0u], part);
  }
};

int main() {
  try {
    const device d = device::default_device();
    std::cout << "Device:              " << d.name() << "\n"
              << "Work-group size:     " << d.default_local_size() << " threads (at most "
              << d.max_local_size() << ")\n"
              << "Threads of a kernel: " << d.default_global_size() << " in "
              << d.default_num_groups() << " work-groups\n"
              << "SIMD width:          " << d.warp_size() << "\n"
              << "Threadgroup memory:  " << d.local_memory_size() << " bytes\n";

    const unsigned int n = 100000;
    std::vector<unsigned int> numbers(n);
    unsigned int expected = 0;
    for (unsigned int i = 0; i < n; ++i) {
      numbers[i] = (i * 7919u) % 100u;
      if (numbers[i] % 2 == 1) expected += numbers[i] * numbers[i];
    }

    buffer<unsigned int> values(d, numbers);
    buffer<unsigned int> total(d, std::vector<unsigned int>{0});
    sum_odd_squares k;
    k.run(d, {&values, &total}, {n}).wait();
    const unsigned int sum = total.to_vector()[0];

    std::cout << "Kernel ran with " << k.global_size_on(d) << " threads in work-groups of "
              << k.local_size_on(d) << "\n";
    if (sum != expected) {
      std::cerr << "Wrong sum of the squares of the odd values: " << sum << ", the host gets "
                << expected << "\n";
      return 1;
    }
    std::cout << "Sum of the squares of the odd values of " << n << " numbers: " << sum
              << " (verified on the host)\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Failed: " << e.what() << "\n";
    return 1;
  }
}
