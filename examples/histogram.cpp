// Counts the values of a buffer in 256 bins by their top eight bits. Every work-group counts into
// bins of its own in threadgroup memory, with atomics that only its threads contend for, and adds
// its bins to the global histogram once at the end. The host counts too and compares.
#include <cstdint>
#include <exception>
#include <iostream>
#include <random>
#include <vector>

#include "tamrix.hpp"

using namespace tamrix;

constexpr unsigned int bins = 256;

struct histogram : kernel<histogram> {
  histogram() : kernel(1) {}  // one parameter word: the number of values

  void program() override {
    buffer_arg<unsigned int> values;
    buffer_arg<unsigned int> counts;  // bins words, zero before the call
    local_array<unsigned int> local_counts(bins);

    // The threads of the work-group clear its bins together.
    for (auto& b : range(local_id(), bins, local_size())) local_counts[b] = 0u;
    barrier(local_counts);

    // Grid-stride loop: every thread of the kernel takes every global_size()-th value.
    for (auto& i : range(global_id(), param(0), global_size())) {
      const gpu_type<unsigned int> bin = values[i] >> 24u;
      atomic_add(local_counts[bin], 1u);
    }
    barrier(local_counts);

    // One global atomic per bin and work-group.
    for (auto& b : range(local_id(), bins, local_size())) {
      const gpu_type<unsigned int> n = local_counts[b];
      tamrix_if (n != 0u) {
        atomic_add(counts[b], n);
      }
    }
  }
};

int main() {
  try {
    const device d = device::default_device();
    const unsigned int n = 1u << 20;
    std::vector<unsigned int> data(n);
    std::mt19937 engine(12345);
    // Not uniform, so that the bins differ: the sum of two uniform values.
    std::uniform_int_distribution<unsigned int> uniform(0, 0x7fffffffu);
    for (unsigned int& v : data) v = uniform(engine) + uniform(engine);

    std::vector<unsigned int> expected(bins, 0);
    for (unsigned int v : data) ++expected[v >> 24];

    buffer<unsigned int> values(d, data);
    buffer<unsigned int> counts(d, std::vector<unsigned int>(bins, 0));
    histogram k;
    k.run(d, {&values, &counts}, {n}).wait();
    const std::vector<unsigned int> got = counts.to_vector();

    for (unsigned int b = 0; b < bins; ++b) {
      if (got[b] != expected[b]) {
        std::cerr << "Bin " << b << " counts " << got[b] << " values, the host counts "
                  << expected[b] << "\n";
        return 1;
      }
    }
    unsigned int fullest = 0;
    for (unsigned int b = 1; b < bins; ++b)
      if (got[b] > got[fullest]) fullest = b;
    std::cout << "Histogram of " << n << " values in " << bins << " bins (fullest: bin "
              << fullest << " with " << got[fullest] << " values), verified on the host\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Failed: " << e.what() << "\n";
    return 1;
  }
}
