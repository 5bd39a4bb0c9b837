// Multiplies two square matrices of floats, C = A × B, in tiles: a work-group of 16 × 16 threads
// computes one 16 × 16 tile of C at a time, and for each step along the shared dimension copies
// one tile of A and one of B into threadgroup memory, where all its threads read them. The host
// multiplies too and compares.
#include <cmath>
#include <exception>
#include <iostream>
#include <vector>

#include "tamrix.hpp"

using namespace tamrix;

constexpr unsigned int tile = 16;

struct matrix_multiply : kernel<matrix_multiply> {
  matrix_multiply() : kernel(1) {}  // one parameter word: n, a multiple of tile

  void program() override {
    buffer_arg<float> a, b, c;  // n × n each, row by row
    local_array<float> a_tile(tile * tile), b_tile(tile * tile);

    const gpu_type<unsigned int> n = param(0), tiles_per_row = n / tile;
    const gpu_type<unsigned int> lid = local_id(), ty = lid / tile, tx = lid % tile;

    // Group-stride loop over the tiles of C: every work-group takes every num_groups()-th tile.
    // The bounds are the same for all threads of a work-group, so all of them reach the barriers.
    for (auto& t : range(group_id(), tiles_per_row * tiles_per_row, num_groups())) {
      const gpu_type<unsigned int> row = t / tiles_per_row * tile + ty;
      const gpu_type<unsigned int> col = t % tiles_per_row * tile + tx;
      gpu_type<float> sum = 0.0f;
      for (auto& k0 : range(0u, n, tile)) {
        a_tile[lid] = a[row * n + k0 + tx];
        b_tile[lid] = b[(k0 + ty) * n + col];
        barrier();  // both tiles are complete
        // A host loop: recorded 16 times, so the kernel's inner loop is unrolled.
        for (unsigned int k = 0; k < tile; ++k) sum += a_tile[ty * tile + k] * b_tile[k * tile + tx];
        barrier();  // every thread is done with the tiles before they are overwritten
      }
      c[row * n + col] = sum;
    }
  }
};

int main() {
  try {
    const device d = device::default_device();
    const unsigned int n = 128;
    std::vector<float> a(n * n), b(n * n);
    for (unsigned int i = 0; i < n * n; ++i) {
      a[i] = float(int(i * 7 % 5) - 2);  // small whole numbers: the products and sums are exact
      b[i] = float(int(i * 3 % 7) - 3);
    }

    buffer<float> da(d, a), db(d, b), dc(d, n * n);
    matrix_multiply k;
    // The kernel's indexing needs work-groups of one tile; as many of them as the device runs at
    // once (the default global size counts work-groups of the default local size).
    k.set_local_size(d, tile * tile);
    k.set_global_size(d, d.default_num_groups() * tile * tile);
    k.run(d, {&da, &db, &dc}, {n}).wait();
    const std::vector<float> c = dc.to_vector();

    for (unsigned int i = 0; i < n; ++i) {
      for (unsigned int j = 0; j < n; ++j) {
        float expected = 0.0f;
        for (unsigned int k = 0; k < n; ++k) expected += a[i * n + k] * b[k * n + j];
        if (c[i * n + j] != expected) {
          std::cerr << "C[" << i << "][" << j << "] is " << c[i * n + j] << ", the host gets "
                    << expected << "\n";
          return 1;
        }
      }
    }
    std::cout << "Product of two " << n << " x " << n << " matrices in tiles of " << tile << " x "
              << tile << " by " << k.global_size_on(d) / (tile * tile)
              << " work-groups, verified on the host\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Failed: " << e.what() << "\n";
    return 1;
  }
}
