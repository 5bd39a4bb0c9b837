#pragma once
// The hand-written loops that bench_workloads compares its newer workloads with, compiled in a
// translation unit of their own at -O2 -march=native (as Soft Metal compiles kernels for this
// processor). Each takes the pool that runs it: `run(n, body)` hands every thread of the pool an
// equal share [first, last) of [0, n) and waits for all of them; `threads` is how many it has.
#include <cstddef>
#include <functional>

namespace workload_loops {

struct pool_ref {
  std::function<void(std::size_t, const std::function<void(std::size_t, std::size_t)>&)> run;
  std::size_t threads = 1;
};

// counts[v >> 24] += 1 for the n values (counts: 256 words, added to).
void histogram(const pool_ref& pool, const unsigned int* values, std::size_t n, unsigned int* counts);

// One Jacobi step of a w x h grid: an inner point becomes the mean of its four neighbours, a border
// point keeps its value.
void jacobi(const pool_ref& pool, const float* in, float* out, unsigned int w, unsigned int h);
// The same step as a tiled kernel takes it, by hand: each thread takes bands of 16 rows, and in
// a band one 16 x 16 tile after another, copying the tile with a border of one point (the grid's
// edge repeated beyond it) to a local array first. w and h are multiples of 16.
void jacobi_tiled(const pool_ref& pool, const float* in, float* out, unsigned int w, unsigned int h);

// out = the transpose of the n x n matrix in, through 16 x 16 blocks.
void transpose(const pool_ref& pool, const float* in, float* out, unsigned int n);

// out[i] = in[0] + ... + in[i]: each thread sums its contiguous share, then scans it from the sum of
// the shares before it.
void inclusive_scan(const pool_ref& pool, const int* in, int* out, std::size_t n);

// The acceleration of every one of n bodies (x, y, z, mass; 4 floats each) from all of them,
// softened by eps2: a += m_j d / (|d|^2 + eps2)^(3/2). acc holds 4 floats a body (the fourth 0).
void nbody(const pool_ref& pool, const float* bodies, float* acc, unsigned int n, float eps2);

// A 3 x 3 box filter of a w x h image of 4 floats a pixel, the pixels beyond the border being
// those at the edge.
void blur(const pool_ref& pool, const float* in, float* out, unsigned int w, unsigned int h);

// Sorts the n ints of data (n a power of two) ascending by the bitonic network, a step of the
// network at a time over the pool.
void bitonic_sort(const pool_ref& pool, int* data, std::size_t n);

// y = A x of a CSR matrix of `rows` rows (row r: entries first[r] to first[r + 1] of columns and
// values).
void csr_product(const pool_ref& pool, const unsigned int* first, const unsigned int* columns,
                 const float* values, const float* x, float* y, unsigned int rows);

// c = a b of n x n matrices (n a multiple of 16), 16 x 16 tiles of c shared among the threads,
// each accumulated in registers over 16 x 16 tiles of a and b.
void matmul_tiled(const pool_ref& pool, const float* a, const float* b, float* c, unsigned int n);

}  // namespace workload_loops
