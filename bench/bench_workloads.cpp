// Workloads through the header layer beside a hand-written std::thread loop on as many threads as
// the machine has, in the same process: y = a*x + y over 2^26 floats (grid-stride, default
// sizes), Mandelbrot 2048 x 2048 with 256 iterations, and a 1024 x 1024 matrix product in 16 x 16
// tiles of threadgroup memory. Prints the ratio tamrix / loop, min and median over 7 repetitions,
// and the time the first device creation of the process took. Then what is paid around the work:
// a call of 2 groups of 32 threads against two threads of a loop, and the build of the tiled
// product (warm caches) with its first call against a call of the built kernel. Run by hand.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "tamrix.hpp"

using namespace tamrix;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int repetitions = 7;
constexpr float saxpy_a = 1.5f;
constexpr unsigned int mandel_size = 2048, mandel_iterations = 256;
constexpr unsigned int tile = 16, matmul_n = 1024;

double seconds(const std::function<void()>& f) {
  const auto t0 = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Runs body(first, last) over [0, n) on every hardware thread.
void parallel(size_t n, const std::function<void(size_t, size_t)>& body) {
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { body(n * t / threads, n * (t + 1) / threads); });
  for (auto& th : pool) th.join();
}

struct saxpy : kernel<saxpy> {
  saxpy() : kernel(1) {}
  void program() override {
    buffer_arg<float> x, y;
    for (auto& i : range(global_id(), param(0), global_size())) {
      auto& yi = y[i];
      yi = x[i] * saxpy_a + yi;
    }
  }
};

struct mandelbrot : kernel<mandelbrot> {
  mandelbrot() : kernel(0) {}
  void program() override {
    buffer_arg<unsigned int> out;
    for (auto& p : range(global_id(), mandel_size * mandel_size, global_size())) {
      const gpu_type<float> cr = convert<float>(p % mandel_size) * (3.0f / mandel_size) - 2.0f;
      const gpu_type<float> ci = convert<float>(p / mandel_size) * (3.0f / mandel_size) - 1.5f;
      gpu_type<float> zr = 0.0f, zi = 0.0f;
      gpu_type<unsigned int> k = 0u;
      tamrix_while ((k < mandel_iterations) && (zr * zr + zi * zi <= 4.0f)) {
        const gpu_type<float> t = zr * zr - zi * zi + cr;
        zi = zr * zi * 2.0f + ci;
        zr = t;
        k += 1u;
      }
      out[p] = k;
    }
  }
};

struct matmul : kernel<matmul> {
  matmul() : kernel(1) {}
  void program() override {
    buffer_arg<float> a, b, c;
    local_array<float> a_tile(tile * tile), b_tile(tile * tile);
    const gpu_type<unsigned int> n = param(0), tiles_per_row = n / tile;
    const gpu_type<unsigned int> lid = local_id(), ty = lid / tile, tx = lid % tile;
    for (auto& t : range(group_id(), tiles_per_row * tiles_per_row, num_groups())) {
      const gpu_type<unsigned int> row = t / tiles_per_row * tile + ty;
      const gpu_type<unsigned int> col = t % tiles_per_row * tile + tx;
      gpu_type<float> sum = 0.0f;
      for (auto& k0 : range(0u, n, tile)) {
        a_tile[lid] = a[row * n + k0 + tx];
        b_tile[lid] = b[(k0 + ty) * n + col];
        barrier();
        for (unsigned int k = 0; k < tile; ++k) sum += a_tile[ty * tile + k] * b_tile[k * tile + tx];
        barrier();
      }
      c[row * n + col] = sum;
    }
  }
};

// y[i] += 1 over one element per thread.
struct add_one : kernel<add_one> {
  add_one() : kernel(0) {}
  void program() override {
    buffer_arg<float> y;
    y[global_id()] += 1.0f;
  }
};

// Times `ours` and `loop` side by side `repetitions` times (after one untimed run of each) and
// prints the ratios.
void compare(const char* name, const std::function<void()>& ours, const std::function<void()>& loop) {
  ours();
  loop();
  std::vector<double> ratios, ours_s, loop_s;
  for (int r = 0; r < repetitions; ++r) {
    const double t = seconds(ours), l = seconds(loop);
    ours_s.push_back(t), loop_s.push_back(l), ratios.push_back(t / l);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(ours_s.begin(), ours_s.end());
  std::sort(loop_s.begin(), loop_s.end());
  std::printf("%-34s tamrix %8.2f ms  loop %8.2f ms  ratio min %6.2f  median %6.2f\n", name,
              ours_s[repetitions / 2] * 1e3, loop_s[repetitions / 2] * 1e3, ratios.front(),
              ratios[repetitions / 2]);
}

}  // namespace

int main() {
  try {
    const auto t0 = clock_type::now();
    const device d = device::default_device();
    const double created = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::printf("device creation (first of the process): %.1f ms\n", created * 1e3);

    {
      const unsigned int n = 1u << 26;
      std::vector<float> x(n), y(n);
      for (unsigned int i = 0; i < n; ++i) x[i] = float(i % 1000), y[i] = float(i % 7);
      buffer<float> dx(d, x), dy(d, y);
      saxpy k;
      compare(
          "saxpy 2^26 floats, grid-stride", [&] { k.run(d, {&dx, &dy}, {n}).wait(); },
          [&] {
            parallel(n, [&](size_t first, size_t last) {
              float* yp = y.data();
              const float* xp = x.data();
              for (size_t i = first; i < last; ++i) yp[i] = xp[i] * saxpy_a + yp[i];
            });
          });
    }
    {
      const unsigned int n = mandel_size * mandel_size;
      std::vector<unsigned int> host(n);
      buffer<unsigned int> out(d, n);
      mandelbrot k;
      compare(
          "Mandelbrot 2048x2048, 256 iterations", [&] { k.run(d, {&out}).wait(); },
          [&] {
            parallel(mandel_size, [&](size_t first, size_t last) {
              for (size_t py = first; py < last; ++py)
                for (unsigned int px = 0; px < mandel_size; ++px) {
                  const float cr = float(px) * (3.0f / mandel_size) - 2.0f;
                  const float ci = float(py) * (3.0f / mandel_size) - 1.5f;
                  float zr = 0, zi = 0;
                  unsigned int k = 0;
                  while (k < mandel_iterations && zr * zr + zi * zi <= 4.0f) {
                    const float t = zr * zr - zi * zi + cr;
                    zi = zr * zi * 2.0f + ci;
                    zr = t;
                    ++k;
                  }
                  host[py * mandel_size + px] = k;
                }
            });
          });
      const std::vector<unsigned int> got = out.to_vector();
      size_t differ = 0;
      for (unsigned int i = 0; i < n; ++i) differ += got[i] != host[i];
      if (differ > n / 100) std::printf("  warning: %zu pixels differ from the loop's\n", differ);
    }
    {
      const unsigned int n = matmul_n;
      std::vector<float> a(n * n), b(n * n), c(n * n);
      for (unsigned int i = 0; i < n * n; ++i) a[i] = float(int(i * 7 % 5) - 2), b[i] = float(int(i * 3 % 7) - 3);
      buffer<float> da(d, a), db(d, b), dc(d, n * n);
      matmul k;
      k.set_local_size(d, tile * tile);
      k.set_global_size(d, d.default_num_groups() * tile * tile);
      compare(
          "matmul 1024x1024, 16x16 tiles", [&] { k.run(d, {&da, &db, &dc}, {n}).wait(); },
          [&] {
            parallel(n, [&](size_t first, size_t last) {
              for (size_t i = first; i < last; ++i) {
                float* row = &c[i * n];
                std::fill(row, row + n, 0.0f);
                for (unsigned int k = 0; k < n; ++k) {
                  const float aik = a[i * n + k];
                  const float* brow = &b[size_t(k) * n];
                  for (unsigned int j = 0; j < n; ++j) row[j] += aik * brow[j];
                }
              }
            });
          });
      if (dc.to_vector() != c) std::printf("  warning: the product differs from the loop's\n");
    }

    {
      // A small grid: 2 groups of 32 threads, many calls in a row.
      const unsigned int n = 64, calls = 200;
      std::vector<float> y(n, 0.0f);
      buffer<float> dy(d, y);
      add_one k;
      k.set_local_size(d, 32);
      k.set_global_size(d, n);
      compare(
          "small grid, 2 groups of 32 (x200)",
          [&] {
            for (unsigned int c = 0; c < calls; ++c) k.run(d, {&dy}).wait();
          },
          [&] {
            for (unsigned int c = 0; c < calls; ++c)
              parallel(n, [&](size_t first, size_t last) {
                for (size_t i = first; i < last; ++i) y[i] += 1.0f;
              });
          });
    }
    {
      // Building a kernel whose text is in the caches (shader cache, compiled forms of this
      // process) with its first call, against a call of the built kernel.
      const unsigned int n = 256;
      std::vector<float> a(n * n, 1.0f);
      buffer<float> da(d, a), db(d, a), dc(d, n * n);
      const auto configure = [&](matmul& k) {
        k.set_local_size(d, tile * tile);
        k.set_global_size(d, d.default_num_groups() * tile * tile);
      };
      matmul built;
      configure(built);
      compare(
          "matmul 256^2: build (warm) + call",
          [&] {
            matmul k;
            configure(k);
            k.run(d, {&da, &db, &dc}, {n}).wait();
          },
          [&] { built.run(d, {&da, &db, &dc}, {n}).wait(); });
    }

    if (void* cl = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL)) {
      dlclose(cl);
      std::printf("OpenCL C forms: not part of this program yet\n");
    } else {
      std::printf("OpenCL C forms (PoCL): skipped, no OpenCL ICD loader is installed\n");
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
