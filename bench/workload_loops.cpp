// The hand-written loops of workload_loops.hpp. Built at -O2 -march=native.
#include "workload_loops.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace workload_loops {

// Runs array workloads, from binning and stencils to sorting and matrix products, on CPU threads:
// each function wraps its loop in a lambda over an index range and hands it to the pool. Shares
// write disjoint elements, so the loops need no locks. The histogram is the exception: its shares
// all add to the same counts, so each bins privately first, then does one atomic add per non-empty
// bin; relaxed order is enough, as the additions commute. The scan and the sort call the pool
// repeatedly, and each call relies on the previous one having finished.
void histogram(const pool_ref& pool, const unsigned int* values, std::size_t n, unsigned int* counts) {
  pool.run(n, [&](std::size_t first, std::size_t last) {
    unsigned int own[256] = {};
    for (std::size_t i = first; i < last; ++i) ++own[values[i] >> 24];
    for (unsigned int b = 0; b < 256; ++b)
      if (own[b] != 0) __atomic_fetch_add(&counts[b], own[b], __ATOMIC_RELAXED);
  });
}

void jacobi(const pool_ref& pool, const float* in, float* out, unsigned int w, unsigned int h) {
  pool.run(h, [&](std::size_t first, std::size_t last) {
    for (std::size_t y = first; y < last; ++y) {
      const float* row = in + y * w;
      float* o = out + y * w;
      // The first and last rows lack a neighbour above or below, so they are copied before up and
      // down are formed.
      if (y == 0 || y == h - 1) {
        std::copy(row, row + w, o);
        continue;
      }
      const float *up = row - w, *down = row + w;
      o[0] = row[0];
      for (unsigned int x = 1; x + 1 < w; ++x) o[x] = 0.25f * (row[x - 1] + row[x + 1] + up[x] + down[x]);
      o[w - 1] = row[w - 1];
    }
  });
}

void jacobi_tiled(const pool_ref& pool, const float* in, float* out, unsigned int w, unsigned int h) {
  constexpr unsigned int tile = 16, halo = tile + 2;
  pool.run(h / tile, [&](std::size_t first, std::size_t last) {
    float t[halo * halo];
    for (std::size_t band = first; band < last; ++band) {
      const unsigned int y0 = unsigned(band) * tile;
      for (unsigned int x0 = 0; x0 < w; x0 += tile) {
        for (unsigned int r = 0; r < halo; ++r) {
          // Local row r stands for grid row y0 + r - 1. Clamping to [1, h] before subtracting 1
          // keeps the unsigned arithmetic from wrapping: y0 = 0, r = 0 gives row 0, and y0 = h -
          // 16, r = 17 gives row h - 1.
          const float* row = in + std::size_t(std::min(std::max(y0 + r, 1u), h) - 1u) * w;
          for (unsigned int c = 0; c < halo; ++c) t[r * halo + c] = row[std::min(std::max(x0 + c, 1u), w) - 1u];
        }
        for (unsigned int ty = 0; ty < tile; ++ty) {
          const unsigned int y = y0 + ty;
          float* o = out + std::size_t(y) * w + x0;
          for (unsigned int tx = 0; tx < tile; ++tx) {
            const unsigned int x = x0 + tx;
            const float* c = t + (ty + 1) * halo + tx + 1;
            // The cast matters: halo is unsigned, so a plain -halo would wrap to a huge positive
            // index.
            o[tx] = x > 0 && x < w - 1 && y > 0 && y < h - 1 ? 0.25f * (c[-1] + c[1] + c[-int(halo)] + c[halo]) : c[0];
          }
        }
      }
    }
  });
}

void transpose(const pool_ref& pool, const float* in, float* out, unsigned int n) {
  // A share is a band of 16 rows of in, which lands in 16 columns of out. in and out must not
  // overlap, since blocks are written while others are still to be read.
  pool.run(n / 16, [&](std::size_t first, std::size_t last) {
    for (std::size_t bi = first; bi < last; ++bi)
      for (unsigned int bj = 0; bj < n / 16; ++bj)
        for (unsigned int i = 0; i < 16; ++i)
          for (unsigned int j = 0; j < 16; ++j)
            out[(bj * 16 + j) * std::size_t(n) + bi * 16 + i] = in[(bi * 16 + i) * n + bj * 16 + j];
  });
}

void inclusive_scan(const pool_ref& pool, const int* in, int* out, std::size_t n) {
  const std::size_t threads = pool.threads;
  std::vector<int> sums(threads + 1, 0);
  // run(threads, ...) hands every thread one share number.
  pool.run(threads, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      int s = 0;
      for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) s += in[i];
      // Stored one place up, so that after the running sum below sums[t] is the total of the
      // shares before t. For ten ones and 4 threads the bounds are 0, 2, 5, 7, 10 and sums becomes
      // the same numbers.
      sums[t + 1] = s;
    }
  });
  for (std::size_t t = 1; t <= threads; ++t) sums[t] += sums[t - 1];
  pool.run(threads, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      int s = sums[t];
      // The bounds must match those of the first pass, or the starting sum would not fit the
      // share.
      for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) out[i] = s += in[i];
    }
  });
}

void nbody(const pool_ref& pool, const float* bodies, float* acc, unsigned int n, float eps2) {
  pool.run(n, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const float xi = bodies[4 * i], yi = bodies[4 * i + 1], zi = bodies[4 * i + 2];
      float ax = 0, ay = 0, az = 0;
      // j == i is not skipped: its distance is 0 and it adds nothing, provided eps2 is positive.
      // With eps2 = 0 it would give 0 times infinity, a NaN.
      for (unsigned int j = 0; j < n; ++j) {
        const float dx = bodies[4 * j] - xi, dy = bodies[4 * j + 1] - yi, dz = bodies[4 * j + 2] - zi;
        const float inv = 1.0f / std::sqrt(dx * dx + dy * dy + dz * dz + eps2);
        const float s = bodies[4 * j + 3] * inv * inv * inv;
        ax += dx * s;
        ay += dy * s;
        az += dz * s;
      }
      acc[4 * i] = ax, acc[4 * i + 1] = ay, acc[4 * i + 2] = az, acc[4 * i + 3] = 0;
    }
  });
}

void blur(const pool_ref& pool, const float* in, float* out, unsigned int w, unsigned int h) {
  pool.run(h, [&](std::size_t first, std::size_t last) {
    for (std::size_t y = first; y < last; ++y)
      for (unsigned int x = 0; x < w; ++x) {
        float sum[4] = {0, 0, 0, 0};
        for (int dy = -1; dy <= 1; ++dy) {
          // Converted to int first so that row -1 exists and clamps to 0. Clamped samples still
          // count, so the divisor stays 9; a corner pixel of a larger image enters its own sum
          // four times.
          const std::size_t sy = std::size_t(std::clamp(int(y) + dy, 0, int(h) - 1));
          for (int dx = -1; dx <= 1; ++dx) {
            const float* p = in + 4 * (sy * w + std::size_t(std::clamp(int(x) + dx, 0, int(w) - 1)));
            for (int c = 0; c < 4; ++c) sum[c] += p[c];
          }
        }
        for (int c = 0; c < 4; ++c) out[4 * (y * w + x) + c] = sum[c] / 9.0f;
      }
  });
}

void bitonic_sort(const pool_ref& pool, int* data, std::size_t n) {
  for (std::size_t k = 2; k <= n; k <<= 1)
    for (std::size_t j = k >> 1; j > 0; j >>= 1)
      pool.run(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
          const std::size_t l = i ^ j;
          // Only the lower index of a pair acts, so one thread handles both elements even when
          // they lie in different shares. Bit k of i picks the direction: for k = 2, pair (0, 1)
          // sorts upwards and (2, 3) downwards. In the last stage k = n, the bit is clear for
          // every i, and all pairs sort upwards.
          if (l > i && (data[i] > data[l]) == ((i & k) == 0)) std::swap(data[i], data[l]);
        }
      });
}

void csr_product(const pool_ref& pool, const unsigned int* first, const unsigned int* columns,
                 const float* values, const float* x, float* y, unsigned int rows) {
  pool.run(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      float sum = 0;
      // first needs rows + 1 entries; a row whose two offsets are equal yields 0.
      for (unsigned int k = first[r]; k < first[r + 1]; ++k) sum += values[k] * x[columns[k]];
      y[r] = sum;
    }
  });
}

void matmul_tiled(const pool_ref& pool, const float* a, const float* b, float* c, unsigned int n) {
  constexpr unsigned int t = 16;
  pool.run(n / t, [&](std::size_t first, std::size_t last) {
    for (std::size_t ti = first; ti < last; ++ti)
      for (unsigned int tj = 0; tj < n / t; ++tj) {
        float sum[t][t] = {};
        for (unsigned int k0 = 0; k0 < n; k0 += t)
          for (unsigned int i = 0; i < t; ++i)
            for (unsigned int k = 0; k < t; ++k) {
              const float aik = a[(ti * t + i) * n + k0 + k];
              const float* brow = b + std::size_t(k0 + k) * n + tj * t;
              // With j innermost, both sum[i] and brow are walked contiguously, which suits vector
              // instructions.
              for (unsigned int j = 0; j < t; ++j) sum[i][j] += aik * brow[j];
            }
        for (unsigned int i = 0; i < t; ++i)
          std::copy(sum[i], sum[i] + t, c + (ti * t + i) * n + tj * t);
      }
  });
}

}  // namespace workload_loops
