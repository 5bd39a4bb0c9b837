// Build cost of long kernels, built on a device whose compiler only keeps the texts, so that the
// time is recording, optimising and writing the kernel text and nothing of clang:
// - a chain of N dependent operations (N = 1,000, 10,000, 40,000) in one block;
// - kernels full of control flow of about N operations (N = 1,000, 4,000, 16,000): loops, stepped
//   loops, if / else-if / else and while loops nested five deep, atomics and work-group reductions,
//   built optimised and unoptimised.
// Prints min and median over the repetitions (wall clock, and the CPU time of the building thread,
// which a loaded machine does not inflate) and the time per operation, which stays flat while the
// build is linear in the kernel's size; for the control flow also the optimised build against the
// unoptimised one and the growth of the CPU time per doubling of N. Run by hand:
//   bench_build [N...] [control N...]
// times chains of the lengths given first and control flow of the sizes after `control`.
// TAMRIX_BENCH_REPETITIONS=r builds each kernel r times instead of 7 (1 for a profiler's count).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "counting_device.hpp"
#include "tamrix.hpp"

using namespace tamrix;
using clock_type = std::chrono::steady_clock;

namespace {

int repetitions = 7;

// y[i] from x[i] and x[i + 1] = w by n operations one after the other, adding w and multiplying by
// w in turn, so that nothing folds away.
struct chain : kernel<chain> {
  explicit chain(unsigned int n) : kernel(0), n(n) {}
  void program() override {
    buffer_arg<float> x, y;
    const gpu_type<unsigned int> i = global_id();
    const gpu_type<float> w = x[i + 1u];
    gpu_type<float> v = x[i];
    for (unsigned int k = 0; k < n; ++k) v = k % 2 == 0 ? v + w : v * w;
    y[i] = v;
  }
  unsigned int n;
};

// About n operations (each operator, comparison, memory access, atomic, work-group function and
// block counts one) in items: a few operations on the variables v and u, then a construct whose
// body holds the next item, down to depth 5. The constructs take turns, so every depth sees each
// of them. Values of outer blocks are read in inner ones and variables written in inner blocks are
// read after them, as in a kernel a user writes. Work-group functions stand where every thread of
// the group gets to them (outside blocks on a thread's own data); atomics stand anywhere.
struct control_flow : kernel<control_flow> {
  explicit control_flow(unsigned int n) : kernel(0), n(n) {}
  void program() override {
    buffer_arg<float> x, y;
    buffer_arg<unsigned int> counts;
    const gpu_type<unsigned int> i = global_id();
    gpu_type<float> v = x[i];
    gpu_type<unsigned int> u = i;
    recorded = 2;
    turn = 0;
    while (recorded < n) item(x, counts, v, u, 0, true);
    y[i] = v + convert<float>(u);
    recorded += 3;
  }

  void item(buffer_arg<float>& x, buffer_arg<unsigned int>& counts, gpu_type<float>& v,
            gpu_type<unsigned int>& u, int depth, bool whole_group) {
    const gpu_type<float> w = x[u % 1024u];
    v = v * w + 1.0f;
    u = u ^ (u >> 3u);
    recorded += 6;
    if (depth == 5) return;
    const int inner = depth + 1;
    switch (turn++ % 6) {
      case 0:
        for (auto& k : range(0u, 4u)) {
          item(x, counts, v, u, inner, whole_group);
          u += k;
        }
        recorded += 4;
        break;
      case 1:
        for (auto& k : range(u % 4u, 16u, 3u)) {
          v = v + convert<float>(k);
          item(x, counts, v, u, inner, false);
        }
        recorded += 5;
        break;
      case 2:
        tamrix_if (u % 3u == 0u) {
          item(x, counts, v, u, inner, false);
        } tamrix_elseif (v < w) {
          v = v - w;
        } tamrix_else {
          u = u + 7u;
        }
        recorded += 8;
        break;
      case 3: {
        gpu_type<unsigned int> t = u & 7u;
        tamrix_while (t != 0u) {
          t = t - 1u;
          item(x, counts, v, u, inner, false);
        }
        recorded += 4;
        break;
      }
      case 4:
        u = u + atomic_add(counts[u % 64u], 1u);
        for (auto& k : range(0u, 2u)) {
          item(x, counts, v, u, inner, whole_group);
          atomic_max(counts[k], u);
        }
        recorded += 8;
        break;
      default:
        if (whole_group) {
          v = v + work_group_reduce_add(v);
          recorded += 2;
        }
        tamrix_if (v > 2.0f) {
          item(x, counts, v, u, inner, false);
          v = v * 0.5f;
        }
        recorded += 3;
    }
  }

  unsigned int n;
  unsigned int recorded = 0;  // operations recorded so far in this pass
  unsigned int turn = 0;
};

// Seconds to build a new kernel K of n operations on the device, and the CPU seconds of the thread.
template <class K>
double build_seconds(const device& d, unsigned int n, size_t& text_size, double& cpu) {
  K k(n);
  const double c0 = test::thread_cpu_seconds();
  const auto t0 = clock_type::now();
  k.compile(d);
  const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
  cpu = test::thread_cpu_seconds() - c0;
  auto* core = dynamic_cast<test::counting_core*>(impl::slot_of(*k.handle(), *d.handle()).core.get());
  text_size = core ? core->text.size() : 0;
  return s;
}

struct times {
  double min = 0, median = 0, cpu_min = 0, cpu_median = 0;
  size_t text_size = 0;
};

// Builds a new kernel K of n operations `repetitions` times, optimised or not.
template <class K>
times measure(const device& d, unsigned int n, bool optimise) {
  if (optimise)
    unsetenv("TAMRIX_OPTIMIZE");
  else
    setenv("TAMRIX_OPTIMIZE", "0", 1);
  std::vector<double> wall, cpu;
  times t;
  for (int r = 0; r < repetitions; ++r) {
    double c = 0;
    wall.push_back(build_seconds<K>(d, n, t.text_size, c));
    cpu.push_back(c);
  }
  unsetenv("TAMRIX_OPTIMIZE");
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  t.min = wall.front();
  t.median = wall[wall.size() / 2];
  t.cpu_min = cpu.front();
  t.cpu_median = cpu[cpu.size() / 2];
  return t;
}

void chains(const device& d, const std::vector<unsigned int>& lengths) {
  std::printf("record + optimise + write a chain of N operations (no compile), %d repetitions\n", repetitions);
  std::printf("%8s %10s %10s %14s %14s %10s %12s\n", "N", "min ms", "median ms", "median us/op", "min CPU ms",
              "median CPU", "text bytes");
  for (unsigned int n : lengths) {
    const times t = measure<chain>(d, n, true);
    std::printf("%8u %10.2f %10.2f %14.3f %14.2f %10.2f %12zu\n", n, t.min * 1e3, t.median * 1e3,
                t.median * 1e6 / n, t.cpu_min * 1e3, t.cpu_median * 1e3, t.text_size);
  }
}

// Growth of the time per doubling of N from (n0, t0) to (n1, t1): 2 for a linear build.
double per_doubling(unsigned int n0, double t0, unsigned int n1, double t1) {
  return std::pow(t1 / t0, std::log(2.0) / std::log(double(n1) / double(n0)));
}

void control(const device& d, const std::vector<unsigned int>& sizes) {
  std::printf("\nrecord + optimise + write control flow of about N operations (no compile), %d repetitions\n"
              "CPU ms of the building thread; opt/unopt: min against min; per doubling: growth of the min\n"
              "from the size before, 2.00 for a linear build\n",
              repetitions);
  std::printf("%8s %12s %12s %14s %14s %10s %12s %12s %12s\n", "N", "opt min", "opt median", "unopt min",
              "unopt median", "opt/unopt", "opt x/2N", "unopt x/2N", "text bytes");
  times before_opt, before_unopt;
  unsigned int before_n = 0;
  for (unsigned int n : sizes) {
    const times unopt = measure<control_flow>(d, n, false);
    const times opt = measure<control_flow>(d, n, true);
    std::printf("%8u %12.2f %12.2f %14.2f %14.2f %10.2f", n, opt.cpu_min * 1e3, opt.cpu_median * 1e3,
                unopt.cpu_min * 1e3, unopt.cpu_median * 1e3, opt.cpu_min / unopt.cpu_min);
    if (before_n != 0 && n > before_n)
      std::printf(" %12.2f %12.2f", per_doubling(before_n, before_opt.cpu_min, n, opt.cpu_min),
                  per_doubling(before_n, before_unopt.cpu_min, n, unopt.cpu_min));
    else
      std::printf(" %12s %12s", "", "");
    std::printf(" %12zu\n", opt.text_size);
    before_opt = opt;
    before_unopt = unopt;
    before_n = n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned int> lengths = {1000, 10000, 40000};
  std::vector<unsigned int> sizes = {1000, 4000, 16000};
  if (argc > 1) {
    lengths.clear();
    sizes.clear();
    std::vector<unsigned int>* into = &lengths;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "control") == 0)
        into = &sizes;
      else
        into->push_back(unsigned(std::strtoul(argv[i], nullptr, 10)));
    }
  }
  if (const char* r = std::getenv("TAMRIX_BENCH_REPETITIONS")) repetitions = std::max(1, std::atoi(r));
  impl::tamrix_device dev = impl::tamrix_device::adopt(new test::test_device("bench"));
  dev->backend_id = impl::backend_metal;
  dev->global_sync = false;  // the device has no memory for the synchronisation buffer
  const device d(dev.get());
  if (!lengths.empty()) chains(d, lengths);
  if (!sizes.empty()) control(d, sizes);
  return 0;
}
