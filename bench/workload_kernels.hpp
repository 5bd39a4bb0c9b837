#pragma once
// The later workloads of bench_workloads, written as a user writes them from docs/guide.md, and
// their OpenCL C forms for the peer. Each kernel's comment says what its hand-written loop in
// workload_loops.cpp computes the same way.
#include "tamrix.hpp"

namespace workloads {

using namespace tamrix;

constexpr unsigned int histogram_bins = 256;

// Counts values in 256 bins by their top eight bits: every work-group counts into bins of its own
// in threadgroup memory and adds them to the global bins at the end (examples/histogram.cpp).
struct histogram : kernel<histogram> {
  histogram() : kernel(1) {}  // the number of values

  void program() override {
    buffer_arg<unsigned int> values;
    buffer_arg<unsigned int> counts;
    local_array<unsigned int> local_counts(histogram_bins);

    for (auto& b : range(local_id(), histogram_bins, local_size())) local_counts[b] = 0u;
    barrier(local_counts);
    for (auto& i : range(global_id(), param(0), global_size())) {
      const gpu_type<unsigned int> bin = values[i] >> 24u;
      atomic_add(local_counts[bin], 1u);
    }
    barrier(local_counts);
    for (auto& b : range(local_id(), histogram_bins, local_size())) {
      const gpu_type<unsigned int> n = local_counts[b];
      tamrix_if (n != 0u) {
        atomic_add(counts[b], n);
      }
    }
  }
};

// One Jacobi step of a width x height grid, a point per pass of a grid-stride loop: an inner point
// becomes the mean of its four neighbours, a border point keeps its value.
struct jacobi : kernel<jacobi> {
  jacobi() : kernel(2) {}  // width, height

  void program() override {
    buffer_arg<float> in, out;
    const gpu_type<unsigned int> w = param(0), h = param(1);
    for (auto& p : range(global_id(), w * h, global_size())) {
      const gpu_type<unsigned int> x = p % w, y = p / w;
      tamrix_if (x > 0u && x < w - 1u && y > 0u && y < h - 1u) {
        out[p] = 0.25f * (in[p - 1u] + in[p + 1u] + in[p - w] + in[p + w]);
      }
      tamrix_else {
        out[p] = in[p];
      }
    }
  }
};

// The same step a 16 x 16 tile per work-group (256 threads), group-stride over the tiles (width and
// height multiples of 16): the group loads its tile and a border of one point around it into
// threadgroup memory, then every thread computes its point from there.
struct jacobi_tiled : kernel<jacobi_tiled> {
  static constexpr unsigned int tile = 16, halo = tile + 2, threads = tile * tile;
  jacobi_tiled() : kernel(2) {}  // width, height

  void program() override {
    buffer_arg<float> in, out;
    local_array<float> t(halo * halo);
    const gpu_type<unsigned int> w = param(0), h = param(1), tiles_x = w / tile;
    const gpu_type<unsigned int> lid = local_id(), ty = lid / tile, tx = lid % tile;
    for (auto& g : range(group_id(), tiles_x * (h / tile), num_groups())) {
      const gpu_type<unsigned int> x0 = g % tiles_x * tile, y0 = g / tiles_x * tile;
      // The border points beyond the grid repeat its edge; only border points of the grid read
      // them, and those keep their own value.
      for (auto& j : range(lid, halo * halo, local_size())) {
        const gpu_type<unsigned int> gx = min(max(x0 + j % halo, 1u), w) - 1u;
        const gpu_type<unsigned int> gy = min(max(y0 + j / halo, 1u), h) - 1u;
        t[j] = in[gy * w + gx];
      }
      barrier(t);
      const gpu_type<unsigned int> x = x0 + tx, y = y0 + ty, c = (ty + 1u) * halo + tx + 1u;
      tamrix_if (x > 0u && x < w - 1u && y > 0u && y < h - 1u) {
        out[y * w + x] = 0.25f * (t[c - 1u] + t[c + 1u] + t[c - halo] + t[c + halo]);
      }
      tamrix_else {
        out[y * w + x] = t[c];
      }
      barrier(t);  // all have read the tile before the next is loaded
    }
  }
};

// out = the transpose of the n x n matrix in (n a multiple of 16), a 16 x 16 tile per work-group
// (256 threads) through threadgroup memory, group-stride over the tiles.
struct transpose : kernel<transpose> {
  static constexpr unsigned int tile = 16, threads = tile * tile;
  transpose() : kernel(1) {}  // n

  void program() override {
    buffer_arg<float> in, out;
    local_array<float> t(tile * tile);
    const gpu_type<unsigned int> n = param(0), tiles_per_row = n / tile;
    const gpu_type<unsigned int> lid = local_id(), ty = lid / tile, tx = lid % tile;
    for (auto& g : range(group_id(), tiles_per_row * tiles_per_row, num_groups())) {
      const gpu_type<unsigned int> r0 = g / tiles_per_row * tile, c0 = g % tiles_per_row * tile;
      t[ty * tile + tx] = in[(r0 + ty) * n + c0 + tx];
      barrier(t);
      out[(c0 + ty) * n + r0 + tx] = t[tx * tile + ty];
      barrier(t);
    }
  }
};

// The inclusive prefix sums of n ints in two runs, a contiguous chunk per work-group (as
// examples/prefix_sum.cpp cuts them), with the work-group functions.
struct chunk {
  gpu_type<unsigned int> begin, end;
};
inline chunk my_chunk(const gpu_type<unsigned int>& n) {
  const gpu_type<unsigned int> size = (n + (num_groups() - 1)) / num_groups();
  return {min(group_id() * size, n), min((group_id() + 1u) * size, n)};
}

// Run 1: sums[g] = the sum of chunk g.
struct scan_sums : kernel<scan_sums> {
  scan_sums() : kernel(1) {}  // n

  void program() override {
    buffer_arg<int> in, sums;
    const chunk c = my_chunk(param(0));
    gpu_type<int> part = 0;
    for (auto& i : range(c.begin + local_id(), c.end, local_size())) part += in[i];
    const gpu_type<int> total = work_group_reduce_add(part);
    tamrix_if (local_id() == 0u) {
      sums[group_id()] = total;
    }
  }
};

// Run 2: out[i] = the sums of the chunks before i's plus the scan of i's chunk up to i, a block of
// local_size() values at a time.
struct scan_chunks : kernel<scan_chunks> {
  scan_chunks() : kernel(1) {}  // n

  void program() override {
    buffer_arg<int> in, sums, out;
    const chunk c = my_chunk(param(0));
    gpu_type<int> offset = 0;
    for (auto& g : range(0u, group_id())) offset += sums[g];
    for (auto& first : range(c.begin, c.end, local_size())) {  // the same bounds for the group
      const gpu_type<unsigned int> i = first + local_id();
      gpu_type<int> v = 0;
      tamrix_if (i < c.end) {
        v = in[i];
      }
      const gpu_type<int> s = work_group_scan_inclusive_add(v);
      tamrix_if (i < c.end) {
        out[i] = offset + s;
      }
      offset += work_group_reduce_add(v);
    }
  }
};

template <template <class> class V>
struct body {
  V<float> x, y, z, m;  // position and mass; in acc: the acceleration and 0
};

// The acceleration of every body from all n of them (n a multiple of the global size), softened
// by eps2: a += m_j d / (|d|^2 + eps2)^(3/2). A work-group takes blocks of local_size() bodies,
// group-stride, and walks all bodies a tile of local_size() at a time through threadgroup memory.
struct nbody : kernel<nbody> {
  static constexpr float eps2 = 0.01f;
  nbody() : kernel(1) {}  // n

  void program() override {
    buffer_arg<body<host>> bodies, acc;
    local_array<body<host>> tile(local_size());
    const gpu_type<unsigned int> n = param(0), lid = local_id();
    for (auto& first : range(group_id() * local_size(), n, global_size())) {
      const gpu_type<unsigned int> i = first + lid;
      const body<gpu> me = bodies[i];
      gpu_type<float> ax = 0.0f, ay = 0.0f, az = 0.0f;
      for (auto& t0 : range(0u, n, local_size())) {
        const body<gpu> loaded = bodies[t0 + lid];
        tile[lid].x = loaded.x;
        tile[lid].y = loaded.y;
        tile[lid].z = loaded.z;
        tile[lid].m = loaded.m;
        barrier(tile);
        for (auto& j : range(0u, local_size())) {
          const body<gpu> o = tile[j];
          const gpu_type<float> dx = o.x - me.x, dy = o.y - me.y, dz = o.z - me.z;
          const gpu_type<float> inv = rsqrt(dx * dx + dy * dy + dz * dz + eps2);
          const gpu_type<float> s = o.m * inv * inv * inv;
          ax += dx * s;
          ay += dy * s;
          az += dz * s;
        }
        barrier(tile);
      }
      acc[i].x = ax;
      acc[i].y = ay;
      acc[i].z = az;
      acc[i].m = 0.0f;
    }
  }
};

// A 3 x 3 box filter of an image through a clamp-to-edge sampler at pixel centres
// (examples/blur.cpp).
struct blur : kernel<blur> {
  void program() override {
    image_arg<float> in, out;
    const gpu_type<unsigned int> w = in.width(), h = in.height();
    for (auto& t : range(global_id(), w * h, global_size())) {
      const gpu_type<unsigned int> x = t % w, y = t / w;
      const gpu_type<float> cx = convert<float>(x) + 0.5f, cy = convert<float>(y) + 0.5f;
      pixel<float> sum{0.0f, 0.0f, 0.0f, 0.0f};
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const pixel<float> p = in.sample(address_clamp_to_edge | filter_nearest, cx + float(dx), cy + float(dy));
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
        }
      }
      for (auto& c : sum) c = c / 9.0f;
      out.write(sum, x, y);
    }
  }
};

// One step (k, j) of the bitonic sorting network over n ints (n a power of two); the host calls
// it for k = 2, 4, ..., n and j = k / 2, ..., 1 without waiting in between.
struct bitonic_step : kernel<bitonic_step> {
  bitonic_step() : kernel(3) {}  // n, k, j

  void program() override {
    buffer_arg<int> data;
    const gpu_type<unsigned int> k = param(1), j = param(2);
    for (auto& i : range(global_id(), param(0), global_size())) {
      const gpu_type<unsigned int> l = i ^ j;
      tamrix_if (l > i) {
        const gpu_type<int> a = data[i], b = data[l];
        tamrix_if ((a > b) == ((i & k) == 0u)) {
          data[i] = b;
          data[l] = a;
        }
      }
    }
  }
};

// y = A x of a CSR matrix, a row per pass of a grid-stride loop.
struct csr_product : kernel<csr_product> {
  csr_product() : kernel(1) {}  // rows

  void program() override {
    buffer_arg<unsigned int> first, columns;
    buffer_arg<float> values, x, y;
    for (auto& r : range(global_id(), param(0), global_size())) {
      gpu_type<float> sum = 0.0f;
      for (auto& k : range(first[r], first[r + 1u])) sum += values[k] * x[columns[k]];
      y[r] = sum;
    }
  }
};

// The same product over int offsets and columns, counted in unsigned int as the library asks of an
// index.
struct csr_product_int : kernel<csr_product_int> {
  csr_product_int() : kernel(1) {}  // rows

  void program() override {
    buffer_arg<int> first, columns;
    buffer_arg<float> values, x, y;
    for (auto& r : range(global_id(), param(0), global_size())) {
      gpu_type<float> sum = 0.0f;
      for (auto& k : range(convert<unsigned int>(first[r]), convert<unsigned int>(first[r + 1u])))
        sum += values[k] * x[convert<unsigned int>(columns[k])];
      y[r] = sum;
    }
  }
};

// The OpenCL C forms, an item per element where the kernel above loops. Contraction is off, as in
// the kernels above and the loops. The scan reduces and scans in local memory (PoCL has no
// work-group functions), as examples/prefix_sum.cpp does.
const char* const peer_source = R"(
#pragma OPENCL FP_CONTRACT OFF
#ifndef NBODY_LOCAL
#define NBODY_LOCAL 256
#endif
#ifndef SCAN_LOCAL
#define SCAN_LOCAL 32
#endif
__kernel void histogram(__global const uint* values, __global uint* counts, uint n) {
  __local uint local_counts[256];
  for (uint b = get_local_id(0); b < 256; b += get_local_size(0)) local_counts[b] = 0;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint i = get_global_id(0); i < n; i += get_global_size(0)) atomic_inc(&local_counts[values[i] >> 24]);
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint b = get_local_id(0); b < 256; b += get_local_size(0))
    if (local_counts[b] != 0) atomic_add(&counts[b], local_counts[b]);
}
__kernel void jacobi(__global const float* in, __global float* out, uint w, uint h) {
  const uint x = get_global_id(0), y = get_global_id(1), p = y * w + x;
  if (x > 0 && x < w - 1 && y > 0 && y < h - 1)
    out[p] = 0.25f * (in[p - 1] + in[p + 1] + in[p - w] + in[p + w]);
  else
    out[p] = in[p];
}
__kernel void jacobi_tiled(__global const float* in, __global float* out, uint w, uint h) {
  __local float t[18 * 18];
  const uint tx = get_local_id(0), ty = get_local_id(1), lid = ty * 16 + tx;
  const uint x0 = get_group_id(0) * 16, y0 = get_group_id(1) * 16;
  for (uint j = lid; j < 18 * 18; j += 256) {
    const uint gx = min(max(x0 + j % 18, 1u), w) - 1, gy = min(max(y0 + j / 18, 1u), h) - 1;
    t[j] = in[gy * w + gx];
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  const uint x = x0 + tx, y = y0 + ty, c = (ty + 1) * 18 + tx + 1;
  if (x > 0 && x < w - 1 && y > 0 && y < h - 1)
    out[y * w + x] = 0.25f * (t[c - 1] + t[c + 1] + t[c - 18] + t[c + 18]);
  else
    out[y * w + x] = t[c];
}
__kernel void transpose(__global const float* in, __global float* out, uint n) {
  __local float t[16 * 16];
  const uint tx = get_local_id(0), ty = get_local_id(1);
  const uint c0 = get_group_id(0) * 16, r0 = get_group_id(1) * 16;
  t[ty * 16 + tx] = in[(r0 + ty) * n + c0 + tx];
  barrier(CLK_LOCAL_MEM_FENCE);
  out[(c0 + ty) * n + r0 + tx] = t[tx * 16 + ty];
}
__kernel void scan_sums(__global const int* in, __global int* sums, uint n) {
  __local int partial[SCAN_LOCAL];
  const uint size = (n + get_num_groups(0) - 1) / get_num_groups(0), g = get_group_id(0), lid = get_local_id(0);
  const uint begin = min(g * size, n), end = min((g + 1) * size, n);
  int part = 0;
  for (uint i = begin + lid; i < end; i += SCAN_LOCAL) part += in[i];
  partial[lid] = part;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint half_size = SCAN_LOCAL / 2; half_size > 0; half_size /= 2) {
    if (lid < half_size) partial[lid] += partial[lid + half_size];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lid == 0) sums[g] = partial[0];
}
__kernel void scan_chunks(__global const int* in, __global const int* sums, __global int* out, uint n) {
  __local int block[SCAN_LOCAL];
  const uint size = (n + get_num_groups(0) - 1) / get_num_groups(0), g = get_group_id(0), lid = get_local_id(0);
  const uint begin = min(g * size, n), end = min((g + 1) * size, n);
  int offset = 0;
  for (uint k = 0; k < g; ++k) offset += sums[k];
  for (uint first = begin; first < end; first += SCAN_LOCAL) {
    const uint i = first + lid;
    int v = i < end ? in[i] : 0;
    block[lid] = v;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint dist = 1; dist < SCAN_LOCAL; dist *= 2) {
      const int left = lid >= dist ? block[lid - dist] : 0;
      barrier(CLK_LOCAL_MEM_FENCE);
      v += left;
      block[lid] = v;
      barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (i < end) out[i] = offset + v;
    offset += block[SCAN_LOCAL - 1];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
}
__kernel void nbody(__global const float4* bodies, __global float4* acc, uint n, float eps2) {
  __local float4 tile[NBODY_LOCAL];
  const uint i = get_global_id(0), lid = get_local_id(0);
  const float4 me = bodies[i];
  float ax = 0.0f, ay = 0.0f, az = 0.0f;
  for (uint t0 = 0; t0 < n; t0 += NBODY_LOCAL) {
    tile[lid] = bodies[t0 + lid];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint j = 0; j < NBODY_LOCAL; ++j) {
      const float4 o = tile[j];
      const float dx = o.x - me.x, dy = o.y - me.y, dz = o.z - me.z;
      const float inv = rsqrt(dx * dx + dy * dy + dz * dz + eps2);
      const float s = o.w * inv * inv * inv;
      ax += dx * s;
      ay += dy * s;
      az += dz * s;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  acc[i] = (float4)(ax, ay, az, 0.0f);
}
__constant sampler_t clamp_nearest = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
__kernel void blur(__read_only image2d_t in, __write_only image2d_t out) {
  const int x = get_global_id(0), y = get_global_id(1);
  float4 sum = (float4)(0.0f);
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      sum += read_imagef(in, clamp_nearest, (float2)(x + 0.5f + dx, y + 0.5f + dy));
  write_imagef(out, (int2)(x, y), sum / 9.0f);
}
__kernel void bitonic_step(__global int* data, uint k, uint j) {
  const uint i = get_global_id(0), l = i ^ j;
  if (l > i) {
    const int a = data[i], b = data[l];
    if ((a > b) == ((i & k) == 0)) {
      data[i] = b;
      data[l] = a;
    }
  }
}
__kernel void csr_product(__global const uint* first, __global const uint* columns, __global const float* values,
                          __global const float* x, __global float* y) {
  const uint r = get_global_id(0);
  float sum = 0.0f;
  for (uint k = first[r]; k < first[r + 1]; ++k) sum += values[k] * x[columns[k]];
  y[r] = sum;
}
)";

}  // namespace workloads
