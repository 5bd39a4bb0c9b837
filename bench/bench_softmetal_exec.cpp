// The CPU executor's throughput on a memory-bound grid-stride kernel (y = a*x + y over 2^26
// floats, 8 groups of 32 threads, a yield point at the top of the loop body as compiled kernels
// have it) for several switch intervals, against a plain parallel loop on the same number of
// threads; and the round trip of an empty dispatch.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "exec/executor.hpp"
#include "softmetal/exec_hooks.hpp"

namespace {

using softmetal::detail::dispatch_resources;
using softmetal::detail::grid_size;
using clock_type = std::chrono::steady_clock;

// As a loaded kernel object holds it: read through a global on every call.
const sm_services* volatile kernel_services;

struct saxpy_args {
  const float* x;
  float* y;
  uint32_t n;
  float a;
};

void saxpy_launcher(const sm_launch_args* args) {
  const saxpy_args& p = *static_cast<const saxpy_args*>(args->buffers[0]);
  const sm_thread_ids* id = args->ids;
  uint32_t stride = id->threads_per_threadgroup[0] * id->threadgroups_per_grid[0];
  for (uint32_t i = id->thread_position_in_grid[0]; i < p.n; i += stride) {
    kernel_services->yield();
    p.y[i] = p.a * p.x[i] + p.y[i];
  }
}

// The same with the countdown kept on the kernel side: the executor is called every 64th pass.
thread_local unsigned kernel_countdown __attribute__((tls_model("initial-exec"))) = 64;

void saxpy_countdown_launcher(const sm_launch_args* args) {
  const saxpy_args& p = *static_cast<const saxpy_args*>(args->buffers[0]);
  const sm_thread_ids* id = args->ids;
  uint32_t stride = id->threads_per_threadgroup[0] * id->threadgroups_per_grid[0];
  for (uint32_t i = id->thread_position_in_grid[0]; i < p.n; i += stride) {
    if (__builtin_expect(--kernel_countdown == 0, 0)) {
      kernel_countdown = 64;
      kernel_services->yield();
    }
    p.y[i] = p.a * p.x[i] + p.y[i];
  }
}

void empty_launcher(const sm_launch_args*) {}

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    auto start = clock_type::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  kernel_services = softmetal::exec::services();
  const uint32_t n = 1u << 26;
  const unsigned groups = 8, threads = 32;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  softmetal::test::set_coresident_groups(groups);

  std::vector<float> x(n), y(n);
  for (uint32_t i = 0; i < n; ++i) x[i] = float(i % 1000), y[i] = 1.0f;
  saxpy_args args{x.data(), y.data(), n, 0.5f};

  double plain = median_ms(runs, [&] {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < groups; ++t)
      pool.emplace_back([&, t] {
        uint32_t begin = uint32_t(uint64_t(n) * t / groups), end = uint32_t(uint64_t(n) * (t + 1) / groups);
        for (uint32_t i = begin; i < end; ++i) y[i] = args.a * x[i] + y[i];
      });
    for (auto& th : pool) th.join();
  });
  std::printf("plain parallel loop, %u threads: %.2f ms\n", groups, plain);

  // The same grid-stride access order as the kernel in perfect lock step without fibers: each
  // thread runs its group's 32 kernel threads pass by pass. What the access pattern costs.
  double lock_step = median_ms(runs, [&] {
    std::vector<std::thread> pool;
    for (unsigned g = 0; g < groups; ++g)
      pool.emplace_back([&, g] {
        const uint32_t stride = groups * threads;
        for (uint32_t base = g * threads; base < n; base += stride)
          for (uint32_t t = 0; t < threads && base + t < n; ++t)
            y[base + t] = args.a * x[base + t] + y[base + t];
      });
    for (auto& th : pool) th.join();
  });
  std::printf("grid-stride order in lock step, %u threads, no fibers: %.2f ms  ratio %.2f\n",
              groups, lock_step, lock_step / plain);

  auto exe = softmetal::exec::make_launcher_executable("saxpy", saxpy_launcher, true);
  dispatch_resources res;
  res.buffers[0] = &args;
  for (unsigned interval : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 1024u, 1u << 30}) {
    softmetal::test::set_yield_interval(interval);
    double ms = median_ms(runs, [&] {
      std::string error = exe->run(res, grid_size{groups, 1, 1}, grid_size{threads, 1, 1});
      if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str()), std::exit(1);
    });
    if (interval == 1u << 30)
      std::printf("fibers, no switch at yields:   %8.2f ms  ratio %.2f\n", ms, ms / plain);
    else
      std::printf("fibers, switch every %5u:     %8.2f ms  ratio %.2f\n", interval, ms, ms / plain);
  }
  {
    softmetal::test::set_yield_interval(1);
    auto exe_countdown =
        softmetal::exec::make_launcher_executable("saxpy", saxpy_countdown_launcher, true);
    double ms = median_ms(runs, [&] {
      exe_countdown->run(res, grid_size{groups, 1, 1}, grid_size{threads, 1, 1});
    });
    std::printf("fibers, kernel-side countdown, switch every 64: %8.2f ms  ratio %.2f\n", ms,
                ms / plain);
  }
  softmetal::test::reset_exec_hooks();

  auto empty_plain = softmetal::exec::make_launcher_executable("empty", empty_launcher, false);
  auto empty_fibers = softmetal::exec::make_launcher_executable("empty", empty_launcher, true);
  for (int back_to_back : {1, 0}) {
    for (auto [exe_empty, g, t, what] :
         {std::tuple{empty_plain.get(), 1u, 1u, "1x1 plain"},
          std::tuple{empty_fibers.get(), 8u, 32u, "8x32 fibers"}}) {
      const int count = back_to_back ? 5000 : 300;
      std::vector<double> us;
      for (int i = 0; i < count; ++i) {
        if (!back_to_back) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto start = clock_type::now();
        exe_empty->run(res, grid_size{g, 1, 1}, grid_size{t, 1, 1});
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
      }
      std::sort(us.begin(), us.end());
      std::printf("empty dispatch %s, %s: median %.1f us, 90%% %.1f us\n", what,
                  back_to_back ? "back to back" : "after 2 ms idle", us[us.size() / 2],
                  us[us.size() * 9 / 10]);
    }
  }
}
