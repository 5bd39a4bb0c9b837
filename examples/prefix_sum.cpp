// The inclusive prefix sums of a buffer (out[i] = in[0] + ... + in[i]) in two passes. The buffer
// is cut into one contiguous chunk per work-group. The first pass sums every chunk; the second
// starts each chunk from the sum of the chunks before it and scans the chunk a block of
// local_size() values at a time in threadgroup memory. The host checks every sum.
#include <cstdint>
#include <exception>
#include <iostream>
#include <numeric>
#include <vector>

#include "tamrix.hpp"

using namespace tamrix;

// The chunk of the calling work-group: [begin, end) of n values.
struct chunk {
  gpu_type<unsigned int> begin, end;
};
inline chunk my_chunk(const gpu_type<unsigned int>& n) {
  const gpu_type<unsigned int> size = (n + (num_groups() - 1)) / num_groups();
  return {min(group_id() * size, n), min((group_id() + 1u) * size, n)};
}

// Pass 1: sums[g] := the sum of chunk g.
struct chunk_sums : kernel<chunk_sums> {
  chunk_sums() : kernel(1) {}  // one parameter word: the number of values

  void program() override {
    buffer_arg<unsigned int> in, sums;
    local_array<unsigned int> partial(local_size());
    const chunk c = my_chunk(param(0));

    gpu_type<unsigned int> part = 0u;
    for (auto& i : range(c.begin + local_id(), c.end, local_size())) part += in[i];
    partial[local_id()] = part;
    barrier(partial);
    // Tree reduction in threadgroup memory (local_size() is a power of two).
    for (unsigned int half = local_size() / 2; half > 0; half /= 2) {
      tamrix_if (local_id() < half) {
        partial[local_id()] = partial[local_id()] + partial[local_id() + half];
      }
      barrier(partial);
    }
    tamrix_if (local_id() == 0u) {
      sums[group_id()] = partial[0u];
    }
  }
};

// Pass 2: out[i] := the sum of the chunks before i's chunk plus the scan of i's chunk up to i.
struct chunk_scan : kernel<chunk_scan> {
  chunk_scan() : kernel(1) {}

  void program() override {
    buffer_arg<unsigned int> in, sums, out;
    local_array<unsigned int> block(local_size());
    const chunk c = my_chunk(param(0));
    const gpu_type<unsigned int> lid = local_id();

    gpu_type<unsigned int> offset = 0u;
    for (auto& g : range(0u, group_id())) offset += sums[g];

    // Every thread of the work-group runs the same iterations: the barriers meet.
    for (auto& first : range(c.begin, c.end, local_size())) {
      const gpu_type<unsigned int> i = first + lid;
      gpu_type<unsigned int> v = 0u;
      tamrix_if (i < c.end) {
        v = in[i];
      }
      block[lid] = v;
      barrier(block);
      // Inclusive scan of the block: after the step of distance d, block[j] holds the sum of
      // the 2d values up to j.
      for (unsigned int dist = 1; dist < local_size(); dist *= 2) {
        gpu_type<unsigned int> left = 0u;
        tamrix_if (lid >= dist) {
          left = block[lid - dist];
        }
        barrier(block);
        v += left;
        block[lid] = v;
        barrier(block);
      }
      tamrix_if (i < c.end) {
        out[i] = offset + v;
      }
      offset += block[local_size() - 1];
      barrier(block);  // everyone has read the block's total before the next block is stored
    }
  }
};

int main() {
  try {
    const device d = device::default_device();
    const unsigned int n = 100003;  // no multiple of anything the device chooses
    std::vector<unsigned int> values(n);
    for (unsigned int i = 0; i < n; ++i) values[i] = (i * 2654435761u) >> 20;

    chunk_sums pass1;
    chunk_scan pass2;
    buffer<unsigned int> in(d, values), out(d, n);
    buffer<unsigned int> sums(d, d.default_num_groups());
    pass1.run(d, {&in, &sums}, {n});  // runs of a device are in order: no wait between them
    pass2.run(d, {&in, &sums, &out}, {n}).wait();
    const std::vector<unsigned int> got = out.to_vector();

    std::vector<unsigned int> expected(n);
    std::partial_sum(values.begin(), values.end(), expected.begin());
    for (unsigned int i = 0; i < n; ++i) {
      if (got[i] != expected[i]) {
        std::cerr << "Prefix sum " << i << " is " << got[i] << ", the host gets " << expected[i]
                  << "\n";
        return 1;
      }
    }
    std::cout << "Prefix sums of " << n << " values in " << d.default_num_groups()
              << " chunks, verified on the host\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Failed: " << e.what() << "\n";
    return 1;
  }
}
