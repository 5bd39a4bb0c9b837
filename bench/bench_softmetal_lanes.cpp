// Groups run as lanes against the same kernels run with a fiber per thread, and both against a
// hand-written loop on as many threads, side by side in one process: y = a*x + y over 2^26 floats
// (grid-stride, one group of 32 threads per hardware thread, as the library sizes it), Mandelbrot 2048 x 2048 with
// 256 iterations and the 1024 x 1024 matrix product in 16 x 16 and 32 x 32 tiles of group memory
// (a group per hardware thread), the 16 x 16 form adding its results with a float atomic, and a histogram of 2^24 values in 256 float bins of group memory
// (float atomic adds, which the library writes as compare-and-exchange loops; then each group's
// bins added to the device's the same way), all in the form the library writes them (without the
// synchronisation preamble). The fiber form is forced by a function in the text that is never called but holds a
// barrier. Prints ratios to the loop, min and median over 7 repetitions; run by hand. An argument
// runs only the workloads whose names hold it ("saxpy", "matmul").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "softmetal/softmetal.hpp"
#include "softmetal_bench.hpp"
#include "softmetal_matmul_kernels.hpp"

using softmetal::ref;
using namespace softmetal_bench;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int repetitions = 7;
constexpr unsigned mandel_size = 2048, mandel_iterations = 256;

const std::string fibers_only =
    "inline void __bench_fibers() { metal::threadgroup_barrier(metal::mem_flags::mem_threadgroup); }\n";

const std::string saxpy_text =
    "using namespace metal;\n"
    "kernel void saxpy(uint local_id [[thread_index_in_threadgroup]],\n"
    "uint group_id [[threadgroup_position_in_grid]],\n"
    "device const uint* gb1, device const float* gb3, device float* gb4)\n{\n{\n{\n"
    "uint r18 = group_id << ((uint)(5u));\nuint r19 = r18 + local_id;\n"
    "uint r20 = gb1[((uint)(0u))];\nuint r21 = r19;\nuint r26 = gb1[((uint)(1u))];\n"
    "for (; r21<r20;)\n{\nuint r22 = r21 + r26;\nfloat r23 = gb3[r21];\nfloat r24 = gb4[r21];\n"
    "float r25 = r23 * ((float)(1.5f)) + r24;\ngb4[r21]=r25;\nr21 = r22;\n}\n}\n}\n}\n";

const std::string mandel_text =
    "using namespace metal;\n"
    "kernel void mandel(uint local_id [[thread_index_in_threadgroup]],\n"
    "uint group_id [[threadgroup_position_in_grid]],\n"
    "device const uint* gb1, device uint* gb2)\n{\n{\n{\n"
    "uint r0 = group_id << ((uint)(5u));\nuint r1 = r0 + local_id;\nuint r2 = gb1[((uint)(0u))];\n"
    "uint r3 = r1;\n"
    "for (; r3<((uint)(4194304u));)\n{\n"
    "uint r4 = r3 + r2;\n"
    "float r5 = ((float)(r3 % ((uint)(2048u)))) * ((float)(0.00146484375f)) - ((float)(2.0f));\n"
    "float r6 = ((float)(r3 / ((uint)(2048u)))) * ((float)(0.00146484375f)) - ((float)(1.5f));\n"
    "float r7 = ((float)(0.0f));\nfloat r8 = ((float)(0.0f));\nuint r9 = ((uint)(0u));\n"
    "bool r10 = (r9 < ((uint)(256u))) && (r7 * r7 + r8 * r8 <= ((float)(4.0f)));\n"
    "while (r10)\n{\nfloat r11 = r7 * r7 - r8 * r8 + r5;\nr8 = r7 * r8 * ((float)(2.0f)) + r6;\nr7 = r11;\n"
    "r9 = r9 + ((uint)(1u));\nr10 = (r9 < ((uint)(256u))) && (r7 * r7 + r8 * r8 <= ((float)(4.0f)));\n}\n"
    "gb2[r3] = r9;\nr3 = r4;\n}\n}\n}\n}\n";

// `word` += 1.0f (or `add`) as the library writes a float atomic add: the word read by an add of 0,
// then exchanges until one succeeds or the sum changes nothing.
std::string float_add(const std::string& word, const std::string& add, const std::string& r) {
  return "uint " + r + "s = atomic_fetch_add_explicit(" + word + ", 0u, memory_order_relaxed);\n"
         "uint " + r + "w = as_type<uint>(as_type<float>(" + r + "s) + " + add + ");\n"
         "bool " + r + "a = " + r + "s != " + r + "w;\n"
         "while (" + r + "a)\n{\nuint " + r + "e = " + r + "s;\n"
         "bool " + r + "d = atomic_compare_exchange_weak_explicit(" + word + ", &" + r + "e, " + r + "w, memory_order_relaxed, "
         "memory_order_relaxed);\n"
         "uint " + r + "n = as_type<uint>(as_type<float>(" + r + "e) + " + add + ");\n"
         "uint " + r + "x = " + r + "d ? " + r + "e : " + r + "n;\n" + r + "s = " + r + "e;\n" + r + "w = " + r + "x;\n" +
         r + "a = " + r + "s != " + r + "w;\n}\n";
}

const std::string histogram_text =
    "using namespace metal;\n"
    "kernel void fhist(uint local_id [[thread_index_in_threadgroup]],\n"
    "uint group_id [[threadgroup_position_in_grid]],\n"
    "device const uint* gb1, device const uint* gb2, device uint* gb3)\n{\n"
    "threadgroup uint lb0[256];\n"
    "uint r0 = local_id;\nfor (; r0 < ((uint)(256u));)\n{\nlb0[r0] = ((uint)(0u));\nr0 = r0 + ((uint)(32u));\n}\n"
    "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
    "uint r1 = (group_id << ((uint)(5u))) + local_id;\nuint r2 = gb1[((uint)(0u))];\nuint r3 = gb1[((uint)(1u))];\n"
    "for (; r1 < r2;)\n{\nuint r4 = r1 + r3;\nuint r5 = gb2[r1] & ((uint)(255u));\n" +
    float_add("(threadgroup atomic_uint*)&lb0[r5]", "((float)(1.0f))", "h") +
    "r1 = r4;\n}\n"
    "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
    "uint r6 = local_id;\nfor (; r6 < ((uint)(256u));)\n{\nfloat r7 = as_type<float>(lb0[r6]);\n" +
    float_add("(device atomic_uint*)&gb3[r6]", "r7", "g") + "r6 = r6 + ((uint)(32u));\n}\n}\n";

double seconds(const std::function<void()>& f) {
  const auto t0 = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void parallel(size_t n, const std::function<void(size_t, size_t)>& body) {
  const size_t threads = usable_threads();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back([&, t] { body(n * t / threads, n * (t + 1) / threads); });
  for (auto& th : pool) th.join();
}

// The workloads whose names hold this text run (all when empty).
std::string only;

// Lanes, fibers and the loop side by side; prints the ratios of both forms to the loop. False when
// the workload is not run.
bool compare(const char* name, const std::function<void()>& lanes, const std::function<void()>& fibers,
             const std::function<void()>& loop) {
  if (std::string(name).find(only) == std::string::npos) return false;
  lanes(), fibers(), loop();
  std::vector<double> rl, rf;
  for (int r = 0; r < repetitions; ++r) {
    const double a = seconds(lanes), b = seconds(fibers), l = seconds(loop);
    rl.push_back(a / l), rf.push_back(b / l);
  }
  std::sort(rl.begin(), rl.end());
  std::sort(rf.begin(), rf.end());
  std::printf("%-26s lanes / loop min %6.2f median %6.2f   fibers / loop min %6.2f median %6.2f\n", name, rl.front(),
              rl[repetitions / 2], rf.front(), rf[repetitions / 2]);
  return true;
}

ref<softmetal::buffer> buffer_of(softmetal::device* dev, const void* data, size_t bytes) {
  auto b = ref<softmetal::buffer>::adopt(dev->new_buffer(bytes, softmetal::resource_storage_mode_shared));
  if (data) std::memcpy(b->contents(), data, bytes);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) only = argv[1];
  auto dev = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  auto queue = ref<softmetal::command_queue>::adopt(dev->new_command_queue(4));
  const unsigned groups = usable_threads();
  const unsigned threads = 32, grid = groups * threads;
  {
    const uint32_t n = 1u << 26;
    std::vector<float> x(n), y(n);
    for (uint32_t i = 0; i < n; ++i) x[i] = float(i % 1000), y[i] = float(i % 7);
    const uint32_t sizes[2] = {n, grid};
    auto bs = buffer_of(dev.get(), sizes, sizeof sizes), bx = buffer_of(dev.get(), x.data(), n * 4),
         by = buffer_of(dev.get(), y.data(), n * 4);
    auto lanes = make_pipeline(dev.get(), saxpy_text, "saxpy");
    auto fibers = make_pipeline(dev.get(), fibers_only + saxpy_text, "saxpy");
    compare(
        "saxpy 2^26 floats", [&] { dispatch(queue.get(), lanes.get(), {bs.get(), bx.get(), by.get()}, groups, threads); },
        [&] { dispatch(queue.get(), fibers.get(), {bs.get(), bx.get(), by.get()}, groups, threads); },
        [&] {
          parallel(n, [&](size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) y[i] = x[i] * 1.5f + y[i];
          });
        });
  }
  {
    const uint32_t n = mandel_size * mandel_size;
    std::vector<uint32_t> host(n);
    const uint32_t sizes[1] = {grid};
    auto bs = buffer_of(dev.get(), sizes, sizeof sizes), bo = buffer_of(dev.get(), nullptr, n * 4);
    auto lanes = make_pipeline(dev.get(), mandel_text, "mandel");
    auto fibers = make_pipeline(dev.get(), fibers_only + mandel_text, "mandel");
    const bool ran = compare(
        "Mandelbrot 2048x2048", [&] { dispatch(queue.get(), lanes.get(), {bs.get(), bo.get()}, groups, threads); },
        [&] { dispatch(queue.get(), fibers.get(), {bs.get(), bo.get()}, groups, threads); },
        [&] {
          parallel(mandel_size, [&](size_t first, size_t last) {
            for (size_t py = first; py < last; ++py)
              for (unsigned px = 0; px < mandel_size; ++px) {
                const float cr = float(px) * (3.0f / mandel_size) - 2.0f, ci = float(py) * (3.0f / mandel_size) - 1.5f;
                float zr = 0, zi = 0;
                unsigned k = 0;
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
    size_t differ = 0;
    const auto* got = static_cast<const uint32_t*>(bo->contents());
    for (uint32_t i = 0; i < n; ++i) differ += got[i] != host[i];
    if (ran && differ) std::printf("  warning: %zu pixels differ from the loop's\n", differ);
  }
  {
    const uint32_t n = 1024;
    std::vector<float> a(n * n), b(n * n), c(n * n);
    for (uint32_t i = 0; i < n * n; ++i) a[i] = float(int(i * 7 % 5) - 2), b[i] = float(int(i * 3 % 7) - 3);
    const uint32_t sizes[1] = {n};
    auto bsync = buffer_of(dev.get(), nullptr, 64), bs = buffer_of(dev.get(), sizes, sizeof sizes),
         ba = buffer_of(dev.get(), a.data(), n * n * 4), bb = buffer_of(dev.get(), b.data(), n * n * 4),
         bc = buffer_of(dev.get(), nullptr, n * n * 4);
    std::memset(bsync->contents(), 0, 64);
    // The loop: c = a b, a row of c per pass.
    const auto product = [&] {
      parallel(n, [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
          float* row = &c[i * n];
          std::fill(row, row + n, 0.0f);
          for (unsigned k = 0; k < n; ++k) {
            const float aik = a[i * n + k];
            const float* brow = &b[size_t(k) * n];
            for (unsigned j = 0; j < n; ++j) row[j] += aik * brow[j];
          }
        }
      });
    };
    const std::pair<const char*, const std::string*> forms[] = {{"matmul 1024, 16x16 tiles", &matmul_tiles_16},
                                                                {"matmul 1024, 32x32 tiles", &matmul_tiles_32}};
    for (const auto& [name, form] : forms) {
      const unsigned tile = form == &matmul_tiles_16 ? 16 : 32;
      std::string text = *form;
      const std::string stride = "r20 + ((uint)(8u))";
      text.replace(text.find(stride), stride.size(), "r20 + ((uint)(" + std::to_string(groups) + "u))");
      auto lanes = make_pipeline(dev.get(), text, "tamrix_kernel");
      auto fibers = make_pipeline(dev.get(), fibers_only + text, "tamrix_kernel");
      const std::vector<softmetal::buffer*> args = {bsync.get(), bs.get(), bs.get(), ba.get(), bb.get(), bc.get()};
      const bool ran = compare(
          name, [&] { dispatch(queue.get(), lanes.get(), args, groups, tile * tile); },
          [&] { dispatch(queue.get(), fibers.get(), args, groups, tile * tile); },
          product);
      if (ran && std::memcmp(bc->contents(), c.data(), n * n * 4) != 0) std::printf("  warning: the product differs from the loop's\n");
    }
    // The 16 x 16 form adding each element into the result with a float atomic (as a product split
    // over k would), which took fibers for the whole kernel while exchanges in loops counted as waits.
    std::string text = matmul_tiles_16;
    const std::string stride = "r20 + ((uint)(8u))", store = "gb5[r61]=r111;\n";
    text.replace(text.find(stride), stride.size(), "r20 + ((uint)(" + std::to_string(groups) + "u))");
    text.replace(text.find(store), store.size(), float_add("(device atomic_uint*)&((device uint*)gb5)[r61]", "r111", "c"));
    auto lanes = make_pipeline(dev.get(), text, "tamrix_kernel");
    auto fibers = make_pipeline(dev.get(), fibers_only + text, "tamrix_kernel");
    const std::vector<softmetal::buffer*> args = {bsync.get(), bs.get(), bs.get(), ba.get(), bb.get(), bc.get()};
    const auto run = [&](softmetal::compute_pipeline_state* p) {
      std::memset(bc->contents(), 0, n * n * 4);
      dispatch(queue.get(), p, args, groups, 256);
    };
    const bool ran = compare(
        "matmul 1024, 16x16, atomic", [&] { run(lanes.get()); }, [&] { run(fibers.get()); },
        product);
    if (ran && std::memcmp(bc->contents(), c.data(), n * n * 4) != 0) std::printf("  warning: the product differs from the loop's\n");
  }
  {
    const uint32_t n = 1u << 24;
    std::vector<uint32_t> x(n);
    for (uint32_t i = 0; i < n; ++i) x[i] = (i * 2654435761u) >> 13;
    std::vector<float> host(256);
    std::mutex merge;
    const uint32_t sizes[2] = {n, grid};
    auto bs = buffer_of(dev.get(), sizes, sizeof sizes), bx = buffer_of(dev.get(), x.data(), n * 4),
         bh = buffer_of(dev.get(), nullptr, 256 * 4);
    auto lanes = make_pipeline(dev.get(), histogram_text, "fhist");
    auto fibers = make_pipeline(dev.get(), fibers_only + histogram_text, "fhist");
    const auto run = [&](softmetal::compute_pipeline_state* p) {
      std::memset(bh->contents(), 0, 256 * 4);
      dispatch(queue.get(), p, {bs.get(), bx.get(), bh.get()}, groups, threads);
    };
    const bool ran = compare(
        "float histogram 2^24", [&] { run(lanes.get()); }, [&] { run(fibers.get()); },
        [&] {
          std::fill(host.begin(), host.end(), 0.0f);
          parallel(n, [&](size_t first, size_t last) {
            float bins[256] = {};
            for (size_t i = first; i < last; ++i) bins[x[i] & 255u] += 1.0f;
            const std::lock_guard<std::mutex> hold(merge);
            for (unsigned b = 0; b < 256; ++b) host[b] += bins[b];
          });
        });
    if (ran && std::memcmp(bh->contents(), host.data(), 256 * 4) != 0) std::printf("  warning: the bins differ from the loop's\n");
  }
  return 0;
}
